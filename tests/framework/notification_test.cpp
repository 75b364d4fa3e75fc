#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <gio/gio.h>
#include <thread>

#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A notification daemon on the private session bus that logs its calls.
class FakeNotificationDaemon {
public:
    FakeNotificationDaemon() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
    }
    ~FakeNotificationDaemon() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owns_name() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr) : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeNotificationDaemon::on_call, nullptr, nullptr, {}};
        guint owner = 0;
        if (bus) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 &FakeNotificationDaemon::on_acquired, &FakeNotificationDaemon::on_lost,
                                                 this, nullptr);
        } else {
            on_lost(nullptr, nullptr, this);
        }
        g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (bus) g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationDaemon*>(self)->settle(true); }
    static void on_lost(GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationDaemon*>(self)->settle(false); }
    void settle(bool owned) {
        std::lock_guard lock(mutex_);
        owned_ = owned;
        ready_ = true;
        changed_.notify_all();
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<FakeNotificationDaemon*>(user);
        gchar* printed = g_variant_print(parameters, FALSE);
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::string(method) + printed);
        }
        g_free(printed);
        if (std::string_view(method) == "Notify") {
            std::uint32_t id = 0;
            {
                std::lock_guard lock(self->mutex_);
                id = self->next_id_++;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        }
        else g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::string> calls_;
    std::uint32_t next_id_ = 41;
};

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/with-desktop.sh (a session bus)";
        plugin->setup(host);
    }
    InvokeResult run(std::string command, Json args) { return call(*plugin, host, request(std::move(command), std::move(args))); }

    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_notification_plugin();
};

TEST_F(NotificationTest, NotifiesThroughTheFreedesktopServiceAndClosesWhatItShowed) {
    FakeNotificationDaemon daemon;
    ASSERT_TRUE(daemon.owns_name());
    EXPECT_EQ(text_of(run("is_permission_granted", Json::object())), "true");
    EXPECT_EQ(text_of(run("request_permission", Json::object())), "\"granted\"");
    auto shown = run("notify", {{"options", {{"id", 7}, {"title", "Sync"}, {"body", "Caricato"}}}});
    ASSERT_TRUE(shown) << text_of(shown);
    ASSERT_TRUE(run("cancel", {{"notifications", {7}}}));
    auto calls = daemon.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "Notify('Velnor Drive', 0, '', 'Sync', 'Caricato', [], {}, -1)");
    EXPECT_EQ(calls[1], "CloseNotification(41,)");
}

// Action types put their buttons on the notifications that name them; the
// active list holds what was shown and not closed, and remove_active closes
// it at the service.
TEST_F(NotificationTest, ActionTypesGiveButtonsAndTheActiveListClosesWhatItNames) {
    FakeNotificationDaemon daemon;
    ASSERT_TRUE(daemon.owns_name());
    const Json types = Json::parse(R"([{"id": "upload", "actions": [{"id": "open", "title": "Apri"},
                                                                   {"id": "later", "title": "Più tardi", "foreground": true}]},
                                      {"id": "plain", "actions": []}])");
    ASSERT_TRUE(run("register_action_types", {{"types", types}}));
    ASSERT_TRUE(run("notify", {{"options", {{"id", 1}, {"title", "Caricato"}, {"actionTypeId", "upload"}}}}));
    ASSERT_TRUE(run("notify", {{"options", {{"id", 2}, {"title", "Due"}, {"actionTypeId", "plain"}}}}));
    ASSERT_TRUE(run("batch", {{"notifications", {{{"id", 3}, {"title", "Tre"}}, {{"id", 4}, {"title", "Quattro"}}}}}));

    auto unknown = run("notify", {{"options", {{"id", 5}, {"title", "x"}, {"actionTypeId", "nope"}}}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "invalid args `options` for command `notify`: no action type `nope` was registered");
    auto scheduled = run("notify", {{"options", {{"id", 6}, {"title", "x"}, {"schedule", {{"at", {{"date", "2030-01-01T00:00:00Z"}}}}}}}});
    ASSERT_FALSE(scheduled);
    EXPECT_EQ(scheduled.error(), "invalid args `options` for command `notify`: `schedule` is not available on this platform");

    auto active = run("get_active", Json::object());
    ASSERT_TRUE(active) << text_of(active);
    EXPECT_EQ(*active, Json::parse(R"([{"id": 1, "title": "Caricato", "body": "", "actionTypeId": "upload"},
        {"id": 2, "title": "Due", "body": "", "actionTypeId": "plain"}, {"id": 3, "title": "Tre", "body": ""},
        {"id": 4, "title": "Quattro", "body": ""}])"));
    ASSERT_TRUE(run("remove_active", {{"notifications", {{{"id", 3}}, {{"id", 1}}}}}));
    EXPECT_EQ(run("get_active", Json::object())->size(), 2u);
    ASSERT_TRUE(run("remove_active", Json::object()));
    EXPECT_EQ(*run("get_active", Json::object()), Json::array());

    const std::vector<std::string> expected = {
        "Notify('Velnor Drive', 0, '', 'Caricato', '', ['open', 'Apri', 'later', 'Più tardi'], {}, -1)",
        "Notify('Velnor Drive', 0, '', 'Due', '', [], {}, -1)",
        "Notify('Velnor Drive', 0, '', 'Tre', '', [], {}, -1)",
        "Notify('Velnor Drive', 0, '', 'Quattro', '', [], {}, -1)",
        "CloseNotification(41,)",
        "CloseNotification(43,)",
        "CloseNotification(42,)",
        "CloseNotification(44,)",
    };
    EXPECT_EQ(daemon.calls(), expected) << "nothing reaches the service for a refused notification";
}

TEST_F(NotificationTest, BadActionTypesAndListenersAreRefusedWhole) {
    const std::string long_id(129, 'a');
    const std::string long_title(257, 't');
    struct Case {
        Json types;
        std::string why;
    };
    const Case cases[] = {
        {Json("upload"), "expected a list"},
        {Json::array({"upload"}), "each action type is an object"},
        {Json::parse(R"([{"actions": []}])"), "`id` expected a non-empty string"},
        {Json::parse(R"([{"id": "", "actions": []}])"), "`id` expected a non-empty string"},
        {Json::parse(R"([{"id": "t"}])"), "`actions` expected a list"},
        {Json::parse(R"([{"id": "t", "actions": [{"id": "a"}]}])"), "`title` expected a non-empty string"},
        {Json::parse(R"([{"id": "t", "actions": [{"id": 5, "title": "x"}]}])"), "`id` expected a non-empty string"},
        {Json::parse(R"([{"id": "t", "actions": [{"id": "a", "title": "x"}, {"id": "a", "title": "y"}]}])"),
         "the action `a` appears twice in `t`"},
        {Json::array({{{"id", long_id}, {"actions", Json::array()}}}), "`id` is longer than 128 bytes"},
        {Json::array({{{"id", "t"}, {"actions", {{{"id", "a"}, {"title", long_title}}}}}}), "`title` is longer than 256 bytes"},
        {Json::array({{{"id", "t"}, {"actions", Json(std::vector<Json>(9, Json{{"id", "a"}, {"title", "x"}}))}}}),
         "an action type holds at most 8 actions"},
    };
    for (const Case& c : cases) {
        Json types = c.types;
        if (types.is_array()) types.push_back({{"id", "good"}, {"actions", Json::array()}});
        auto result = run("register_action_types", {{"types", types}});
        ASSERT_FALSE(result) << c.types.dump();
        EXPECT_EQ(result.error(), "invalid args `types` for command `register_action_types`: " + c.why);
    }
    // Not one of the lists above registered its good type either.
    auto unknown = run("notify", {{"options", {{"title", "x"}, {"actionTypeId", "good"}}}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "invalid args `options` for command `notify`: no action type `good` was registered");

    Json many = Json::array();
    for (int i = 0; i < 65; ++i) many.push_back({{"id", "type-" + std::to_string(i)}, {"actions", Json::array()}});
    auto too_many = run("register_action_types", {{"types", many}});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "invalid args `types` for command `register_action_types`: at most 64 action types may be registered");

    for (Json event : {Json("notification"), Json(""), Json(5)}) {
        auto result = run("register_listener", {{"event", event}});
        ASSERT_FALSE(result) << event;
        EXPECT_NE(result.error().get<std::string>().find("`event`"), std::string::npos) << result.error();
    }
    auto first = run("register_listener", {{"event", "actionPerformed"}});
    auto second = run("register_listener", {{"event", "closed"}});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    auto bad_ids = run("remove_active", {{"notifications", {{{"id", "one"}}}}});
    ASSERT_FALSE(bad_ids);
    EXPECT_EQ(bad_ids.error(), "invalid args `notifications` for command `remove_active`: each entry needs an integer `id`");
}

TEST_F(NotificationTest, ChannelCommandsSayTheyAreNotAvailable) {
    for (std::string command : {"create_channel", "list_channels", "delete_channel"}) {
        auto result = run(command, Json::object());
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error(), "plugin:notification|" + command + " is not available on this platform");
    }
}

TEST(NotificationWithoutService, IsAClearError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own, on a bus address where nothing answers.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velnor-no-bus", 1);
            testing::TempDir data;
            testing::TestHost host{data.path()};
            PluginPtr plugin = make_notification_plugin();
            auto result = call(*plugin, host, request("notify", {{"options", {{"title", "x"}}}}));
            std::fprintf(stderr, "%s\n", text_of(result).c_str());
            std::exit(result ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "notification service unavailable: ");
}

}  // namespace
}  // namespace velnor::fw
