// The tray item of the framework alone, on a session bus of the test's own
// with the fake tray host. The item's bus connection arrives later than the
// build returns: what the caller does in between must hold.
#include <atomic>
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

    // The process's session connection, which every item shares.
    static std::string own_name() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        std::string name = bus ? g_dbus_connection_get_unique_name(bus) : "";
        if (bus) g_object_unref(bus);
        return name;
    }

    // Whether the host has the item, by name at the default path or by path.
    bool registered(const std::string& bus_name, const std::string& path) {
        for (const auto& [sender, service] : watcher_->items())
            if (service == bus_name || (service == path && sender == own_name())) return true;
        return false;
    }
    bool registered(const TrayIcon& tray) { return registered(tray.bus_name(), tray.object_path()); }

    // Where the host reaches the item, once it has registered.
    FakeWatcher::Item address_of(const TrayIcon& tray) {
        for (const auto& item : watcher_->item_addresses())
            if (item.path == tray.object_path() && (item.name == tray.bus_name() || item.name == own_name())) return item;
        return {};
    }

    std::string text_of(const FakeWatcher::Item& item, const char* name) {
        return from_host([&] {
            GVariant* value = watcher_->property_of(item, name);
            std::string out = value ? g_variant_print(value, FALSE) : "<none>";
            if (value) g_variant_unref(value);
            return out;
        });
    }

    std::vector<std::string> labels_of(const FakeWatcher::Item& item) {
        std::vector<std::string> out;
        for (const auto& entry : from_host([&] { return watcher_->menu_of(item); })) out.push_back(entry.label);
        return out;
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

    ASSERT_TRUE(loop_until([&] { return registered(*tray); }));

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
    const std::string gone_path = (*gone)->object_path();
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "gone"));

    // Its connection's answer arrives at latest with the next icon's.
    auto next = TrayIconBuilder("next").build(core_->handle());
    ASSERT_TRUE(next) << next.error();
    const std::string next_name = (*next)->bus_name();
    ASSERT_TRUE(loop_until([&] { return registered(**next) && has_owner(next_name); }));

    EXPECT_FALSE(registered(gone_name, gone_path));
    EXPECT_FALSE(has_owner(gone_name));
    // Gone while the others stay: the next one goes too, cleanly, with its connection up.
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "next"));
    EXPECT_TRUE(loop_until([&] { return !has_owner(next_name); }));
}


// Each icon is an item of its own for the host: what it reads at the place
// the icon registered is that icon's, never the first icon's.
TEST_F(TrayItem, EachIconIsItsOwnItemForTheHost) {
    Image red{1, 1, {255, 0, 0, 255}};
    auto one = TrayIconBuilder("uno").tooltip("Primo").menu(menu_of({"Alfa"})).build(core_->handle());
    auto two = TrayIconBuilder("due").tooltip("Secondo").icon(red).menu(menu_of({"Beta", "Gamma"})).build(core_->handle());
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(loop_until([&] { return registered(**one) && registered(**two); }));
    const auto first = address_of(**one), second = address_of(**two);
    ASSERT_NE(first, second);

    EXPECT_EQ(text_of(first, "Id"), "'uno'");
    EXPECT_EQ(text_of(second, "Id"), "'due'");
    EXPECT_EQ(text_of(first, "ToolTip"), "('', [], 'Primo', '')");
    EXPECT_EQ(text_of(second, "ToolTip"), "('', [(1, 1, [0xff, 0xff, 0x00, 0x00])], 'Secondo', '')");
    EXPECT_EQ(text_of(first, "IconPixmap"), "[]");
    EXPECT_EQ(labels_of(first), (std::vector<std::string>{"Alfa"}));
    EXPECT_EQ(labels_of(second), (std::vector<std::string>{"Beta", "Gamma"}));
    EXPECT_NE(text_of(first, "Menu"), text_of(second, "Menu"));

    // Removed, the item is gone from where the host reached it; the other stays.
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "uno"));
    std::string error;
    EXPECT_EQ(from_host([&] { return watcher_->property_of(first, "Id", &error); }), nullptr);
    EXPECT_NE(error, "");
    EXPECT_EQ(text_of(second, "Id"), "'due'");
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "due"));
}

// Counts the host's menu clicks as they reach this process's connection.
// Messages on one connection are handed to the main loop in order, so once a
// later one has arrived, every click before it waits there.
class ArrivingClicks {
public:
    ArrivingClicks() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        filter_ = g_dbus_connection_add_filter(bus_, &ArrivingClicks::seen, &count_, nullptr);
    }
    ~ArrivingClicks() {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    int count() const { return count_.load(); }

private:
    static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (incoming && g_strcmp0(g_dbus_message_get_member(message), "Event") == 0)
            ++*static_cast<std::atomic<int>*>(data);
        return message;
    }
    GDBusConnection* bus_;
    guint filter_ = 0;
    std::atomic<int> count_{0};
};

MenuItem item_with(const char* label, std::function<void()> receiver) {
    MenuItem item = *make_menu_item(label, label, true, std::nullopt);
    item.on_activate = std::move(receiver);
    return item;
}

// The host clicks the first item and, right behind it, the others; the
// first one's choice changes the icon before the other clicks are handled.
TEST_F(TrayItem, ClicksQueuedBehindAChoiceThatChangesTheIconStaySafe) {
    struct Case {
        const char* name;
        bool removes;        // the choice removes the icon instead of giving it a new menu
        int counted_after;   // the clicks of the other items that reach their receivers
    };
    const Case cases[] = {
        // The items of the replaced menu still exist for the page: their clicks count.
        {"new menu", false, 2},
        // A removed icon's clicks are no choices.
        {"removed", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int counted = 0, first = 0;
        TrayIcon* tray = nullptr;
        const std::string id = std::string("queued ") + c.name;
        Menu menu = *make_menu({item_with("Primo",
                                          [&] {
                                              ++first;
                                              if (c.removes) remove_tray_icon(core_->handle(), id);
                                              else (void)tray->set_menu(menu_of({"Nuovo"}));
                                          }),
                                item_with("Secondo", [&] { ++counted; }), item_with("Terzo", [&] { ++counted; })});
        auto built = TrayIconBuilder(id).menu(std::move(menu)).build(core_->handle());
        ASSERT_TRUE(built) << built.error();
        tray = *built;
        ASSERT_TRUE(loop_until([&] { return registered(*tray); }));
        const auto address = address_of(*tray);
        const auto entries = from_host([&] { return watcher_->menu_of(address); });
        const std::string menu_path = from_host([&] { return watcher_->menu_path_of(address); });
        ASSERT_EQ(entries.size(), 3u);

        ArrivingClicks arriving;
        for (const auto& entry : entries) ASSERT_TRUE(watcher_->send_click(address, menu_path, entry.id));
        ASSERT_TRUE(watcher_->send_click(address, menu_path, 1 << 30));  // no item: only the marker
        ASSERT_TRUE(eventually([&] { return arriving.count() == 4; }));

        EXPECT_TRUE(loop_until([&] { return first == 1 && counted == c.counted_after; }));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(first, 1);
        EXPECT_EQ(counted, c.counted_after);
        if (!c.removes) {
            EXPECT_EQ(labels_of(address), (std::vector<std::string>{"Nuovo"}));
            ASSERT_TRUE(remove_tray_icon(core_->handle(), id));
        }
    }
}

std::string repeated(size_t n, char c = 'x') { return std::string(n, c); }

Menu menu_of_size(size_t items, size_t per_submenu = 0, int depth = 0) {
    std::vector<MenuItem> out;
    for (size_t i = 0; i < items; ++i) {
        MenuItem item = *make_menu_item("i" + std::to_string(i), "Voce", true, std::nullopt);
        if (per_submenu) {
            item.kind = MenuItemKind::Submenu;
            item.children = menu_of_size(per_submenu).items;
        }
        out.push_back(std::move(item));
    }
    for (int level = 0; level < depth; ++level) {
        MenuItem holder = *make_menu_item("d" + std::to_string(level), "Giù", true, std::nullopt);
        holder.kind = MenuItemKind::Submenu;
        holder.children = std::move(out);
        out = {std::move(holder)};
    }
    return Menu{std::move(out)};
}

// What would not fit on a desktop, or in the host's messages, is refused
// where it is handed over; the host goes on reading what the icon had.
TEST_F(TrayItem, TextsAndMenusPastTheLimitsAreRefusedAndTheIconKeepsWhatItHad) {
    auto built = TrayIconBuilder("limits").tooltip("Prima").menu(menu_of({"Alfa"})).build(core_->handle());
    ASSERT_TRUE(built) << built.error();
    TrayIcon* tray = *built;
    ASSERT_TRUE(tray->set_title("Titolo"));
    ASSERT_TRUE(loop_until([&] { return registered(*tray); }));
    const auto address = address_of(*tray);

    using Set = std::function<std::expected<void, std::string>()>;
    const std::pair<Set, const char*> refused[] = {
        {[&] { return tray->set_tooltip(repeated(kMaxTooltipBytes + 1)); }, "a tray icon's tooltip is longer than 1024 bytes"},
        {[&] { return tray->set_tooltip(repeated(40 << 20)); }, "a tray icon's tooltip is longer than 1024 bytes"},
        {[&] { return tray->set_tooltip(std::string("a\0b", 3)); }, "a tray icon's tooltip holds a NUL character"},
        {[&] { return tray->set_tooltip("\xff\xfe"); }, "a tray icon's tooltip is not valid UTF-8"},
        {[&] { return tray->set_title(repeated(kMaxLabelBytes + 1)); }, "a tray icon's title is longer than 256 bytes"},
        {[&] { return tray->set_title("\xc3"); }, "a tray icon's title is not valid UTF-8"},
        {[&] { return tray->set_menu(menu_of_size(kMaxMenuItems + 1)); }, "a menu holds at most 250 items"},
        {[&] { return tray->set_menu(menu_of_size(5, 200)); }, "a menu shows at most 1000 items in all"},
        {[&] { return tray->set_menu(menu_of_size(1, 0, kMaxMenuDepth)); }, "menus nest at most 16 levels deep"},
        {[&] {
             Menu menu = menu_of({"Alfa"});
             menu.items[0].text = repeated(10 << 20);
             return tray->set_menu(menu);
         }, "a menu item's text is longer than 256 bytes"},
    };
    for (const auto& [set, error] : refused) {
        auto done = set();
        ASSERT_FALSE(done) << error;
        EXPECT_EQ(done.error().substr(0, std::string_view(error).size()), error);
    }
    EXPECT_EQ(text_of(address, "ToolTip"), "('', [], 'Prima', '')");
    EXPECT_EQ(text_of(address, "Title"), "'Titolo'");
    EXPECT_EQ(labels_of(address), (std::vector<std::string>{"Alfa"}));

    // Right at the limits is still a menu and a text.
    ASSERT_TRUE(tray->set_tooltip(repeated(kMaxTooltipBytes, 't')));
    ASSERT_TRUE(tray->set_title(repeated(kMaxLabelBytes - 2, 't') + "è"));
    ASSERT_TRUE(tray->set_menu(menu_of_size(4, kMaxMenuTotalItems / 4 - 1)));
    EXPECT_EQ(text_of(address, "Title"), "'" + repeated(kMaxLabelBytes - 2, 't') + "è'");
    EXPECT_EQ(labels_of(address).size(), 4u);
    ASSERT_TRUE(tray->set_menu(menu_of_size(1, 0, kMaxMenuDepth - 1)));

    // An icon built with what a setter refuses is not built at all.
    auto refused_build = TrayIconBuilder("too long").tooltip(repeated(kMaxTooltipBytes + 1)).build(core_->handle());
    ASSERT_FALSE(refused_build);
    EXPECT_EQ(refused_build.error(), "a tray icon's tooltip is longer than 1024 bytes");
    EXPECT_EQ(find_tray_icon(core_->handle(), "too long"), nullptr);
    ASSERT_TRUE(remove_tray_icon(core_->handle(), "limits"));
}

}  // namespace
}  // namespace velnor::fw
