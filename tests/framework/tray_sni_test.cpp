// The tray item of the framework alone, on a session bus of the test's own
// with the fake tray host. The item's bus connection arrives later than the
// build returns: what the caller does in between must hold.
#include <future>

#include "framework/app/app_core.h"
#include "framework/tray/menu.h"
#include "framework/tray/tray.h"
#include "program/program_harness.h"

namespace velnor::fw {
namespace {

using velnor::testing::eventually;
using velnor::testing::FakeWatcher;
using velnor::testing::PrivateBus;
using velnor::testing::TempDir;

// The item answers on the main context, so the host's calls go from a thread
// of their own while this one turns the loop.
template <typename F>
auto from_host(F call) {
    auto answer = std::async(std::launch::async, std::move(call));
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return answer.get();
}

bool loop_until(const std::function<bool()>& ready) {
    return eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return ready();
    });
}

class TrayItem : public ::testing::Test {
protected:
    // One bus for the process: GIO keeps its session connection for good.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        bus_ = new PrivateBus(dir_->path() / "bus");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        watcher_ = new FakeWatcher(bus_->address(), true);
    }
    static void TearDownTestSuite() {
        delete watcher_;
        delete bus_;
        delete dir_;
    }

    void SetUp() override {
        AppContext context;
        context.package_info.name = "Velnor Drive";
        context.config.identifier = "com.velnor.drive";
        core_ = std::make_shared<AppCore>(std::move(context), std::vector<PluginPtr>{}, nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    }

    bool registered(const std::string& bus_name) {
        for (const auto& [sender, service] : watcher_->items())
            if (service == bus_name) return true;
        return false;
    }

    static bool has_owner(const std::string& bus_name) {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            bus_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return owned;
    }

    static Menu menu_of(std::initializer_list<const char*> labels) {
        std::vector<MenuItem> items;
        for (const char* label : labels) items.push_back(*make_menu_item(label, label, true, std::nullopt));
        return *make_menu(items);
    }

    static inline TempDir* dir_ = nullptr;
    static inline PrivateBus* bus_ = nullptr;
    static inline FakeWatcher* watcher_ = nullptr;
    std::shared_ptr<AppCore> core_;
};

// Runs first: the host reads the process's first item at the protocol's default path.
TEST_F(TrayItem, WhatIsSetBeforeTheConnectionArrivesIsWhatTheHostReads) {
    Image icon{2, 1, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}};
    auto built = TrayIconBuilder("main").tooltip("at build").menu(menu_of({"Old"})).build(core_->handle());
    ASSERT_TRUE(built) << built.error();
    TrayIcon* tray = *built;
    // Nothing has turned the loop yet, so the connection cannot have arrived.
    ASSERT_TRUE(tray->set_tooltip("later"));
    ASSERT_TRUE(tray->set_icon(icon));
    ASSERT_TRUE(tray->set_title("Title later"));
    ASSERT_TRUE(tray->set_menu(menu_of({"Apri", "Esci"})));
    ASSERT_TRUE(tray->set_visible(false));
    ASSERT_TRUE(tray->set_show_menu_on_left_click(false));

    ASSERT_TRUE(loop_until([&] { return registered(tray->bus_name()); }));

    auto text = [&](const char* name) {
        return from_host([&] {
            GVariant* value = watcher_->item_property(name);
            std::string out = value ? g_variant_print(value, FALSE) : "<none>";
            if (value) g_variant_unref(value);
            return out;
        });
    };
    const std::pair<const char*, std::string> expected[] = {
        {"Title", "'Title later'"},
        {"Status", "'Passive'"},
        {"ItemIsMenu", "false"},
        {"ToolTip", "('', [(2, 1, [0x04, 0x01, 0x02, 0x03, 0x08, 0x05, 0x06, 0x07])], 'later', '')"},
        {"IconPixmap", "[(2, 1, [0x04, 0x01, 0x02, 0x03, 0x08, 0x05, 0x06, 0x07])]"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(text(name), value) << name;

    auto menu = from_host([&] { return watcher_->menu(); });
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].label, "Apri");
    EXPECT_EQ(menu[1].label, "Esci");
}

TEST_F(TrayItem, AnIconRemovedBeforeTheConnectionArrivesNeverShows) {
    auto gone = TrayIconBuilder("gone").tooltip("gone").menu(menu_of({"Esci"})).build(core_->handle());
    ASSERT_TRUE(gone) << gone.error();
    const std::string gone_name = (*gone)->bus_name();
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "gone"));

    // Its connection's answer arrives at latest with the next icon's.
    auto next = TrayIconBuilder("next").build(core_->handle());
    ASSERT_TRUE(next) << next.error();
    const std::string next_name = (*next)->bus_name();
    ASSERT_TRUE(loop_until([&] { return registered(next_name) && has_owner(next_name); }));

    EXPECT_FALSE(registered(gone_name));
    EXPECT_FALSE(has_owner(gone_name));
    // Gone while the others stay: the next one goes too, cleanly, with its connection up.
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "next"));
    EXPECT_TRUE(loop_until([&] { return !has_owner(next_name); }));
}

}  // namespace
}  // namespace velnor::fw
