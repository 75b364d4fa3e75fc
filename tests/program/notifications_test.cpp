// The page's notifications in the real program, as the desktop's notification
// service sees them: a fake service on the program's session bus records the
// calls and sends the signals a user's clicks would.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Notify's argument order here must match the format string that on_call unpacks it with.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// A message-bus connection gets a unique name of its own; a failure returns null with its error
// dropped.
GDBusConnection* connect_to(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// org.freedesktop.Notifications on the given bus, served from a thread of its own.
class FakeNotifications {
public:
    struct Call {
        std::string method;
        std::string sender;
        // A fresh Notify gets next_id_, a Notify that replaces gets the id it named, and a
        // CloseNotification gets the id it asked to close.
        std::uint32_t id = 0;  // the id it was given or named
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
    };

    // Pushing context_ as thread default while the bus connects and the object registers makes
    // their callbacks dispatch on context_. The thread's loop later runs that context, so on_call
    // runs on that thread.
    explicit FakeNotifications(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        bus_ = connect_to(address);
        if (bus_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            // Only method calls are handled; the interface has no properties.
            static const GDBusInterfaceVTable vtable{&FakeNotifications::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", kService, 4u), G_VARIANT_TYPE("(u)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) {
                guint32 result = 0;
                g_variant_get(owned, "(u)", &result);
                // Reply 1 to RequestName means this connection became the name's primary owner;
                // any other reply leaves owns_name() false.
                owned_ = result == 1;
                g_variant_unref(owned);
            }
        }
        // Popped before the thread starts, so that the thread can push the context as its own
        // default.
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // Stopping and joining the loop first means no on_call can touch this object or the bus after
    // they are closed and freed.
    ~FakeNotifications() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool owns_name() const { return owned_; }
    // Returns a copy under the lock, because on_call appends from the service thread.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Returns the first Notify with that summary, or nullopt if the service never received one.
    std::optional<Call> notified(const std::string& summary) {
        for (const auto& c : calls())
            if (c.method == "Notify" && c.summary == summary) return c;
        return std::nullopt;
    }

    // A signal of the service, to everyone on the bus, as a click on the desktop sends it.
    void emit(const char* name, GVariant* parameters) {
        // A null destination broadcasts the signal; the flush writes it out before the test goes
        // on.
        g_dbus_connection_emit_signal(bus_, nullptr, kPath, kService, name, parameters, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<FakeNotifications*>(user);
        std::string name = method;
        Call call{name, sender ? sender : "", 0, "", "", {}};
        // Capabilities are answered without being recorded in calls_.
        if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", "actions", nullptr};
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        }
        if (name == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // The &s strings borrow from parameters and need no freeing, but the action iterator
            // and the hints variant must be freed.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            call.summary = summary;
            call.body = body;
            const gchar* action;
            while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mutex_);
                // The first three fresh notifications get 70, 71 and 72, apart from the page's own
                // ids 1 to 3.
                call.id = replaces ? replaces : self->next_id_++;
                self->calls_.push_back(call);
            }
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        }
        if (name == "CloseNotification") {
            g_variant_get(parameters, "(u)", &call.id);
            {
                std::lock_guard lock(self->mutex_);
                self->calls_.push_back(call);
            }
            // Reason 3: closed by CloseNotification; sent before the answer, as a daemon may.
            g_dbus_connection_emit_signal(bus, nullptr, kPath, kService, "NotificationClosed",
                                          g_variant_new("(uu)", call.id, 3u), nullptr);
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        // Any other method of the interface gets a D-Bus error instead of a reply.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::uint32_t next_id_ = 70;
};

// Starts when the tray's "Carica file…" reaches the page, so that the fake
// service is on the bus first; goes on once notification 2 has closed.
constexpr const char* kNotifications = R"js(
(async () => {
  let start, twoClosed;
  const started = new Promise((r) => { start = r; });
  const closed = new Promise((r) => { twoClosed = r; });
  const page = window.__velnorEvent;
  window.__velnorEvent = (e) => {
    page(e);
    if (e.event === 'tray:upload') start();
    if (e.event === 'notification:closed' && e.payload.notification.id === 2) twoClosed();
  };
  post({ loaded: true });
  await started;
  const R = {};
  const run = async (label, cmd, args) => (R[label] = await call('plugin:notification|' + cmd, args));
  await run('types', 'register_action_types', { types: [{ id: 'upload', actions: [{ id: 'open', title: 'Apri' }, { id: 'later', title: 'Più tardi' }] }] });
  await run('listen actions', 'register_listener', { event: 'actionPerformed' });
  await run('listen closes', 'register_listener', { event: 'closed' });
  await run('one', 'notify', { options: { id: 1, title: 'Caricato', body: 'a.txt', actionTypeId: 'upload' } });
  await run('two', 'notify', { options: { id: 2, title: 'Due' } });
  await run('three', 'notify', { options: { id: 3, title: 'Tre' } });
  await run('active', 'get_active');
  post({ shown: R });
  await closed;
  await run('active after the close', 'get_active');
  await run('remove three', 'remove_active', { notifications: [{ id: 3 }] });
  await run('active after removing three', 'get_active');
  await run('remove all', 'remove_active');
  await run('active at the end', 'get_active');
  post({ done: R });
})();
)js";

// The program starts first so that its bus address is known. The fake service then takes the name
// on that bus, and only the tray click lets the page start calling.
TEST(ProgramNotifications, ActionsAndClosesOfTheServiceReachThePageAndRemoveActiveClosesThere) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    ProgramRun run({.probe = kNotifications});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    FakeNotifications service(run.bus_address());
    ASSERT_TRUE(service.owns_name());
    ASSERT_TRUE(run.tray_registered());
    ASSERT_TRUE(run.watcher().click("Carica file…"));

    auto shown = run.probe_with("shown");
    ASSERT_TRUE(shown) << run.stderr_text();
    // "listen actions" and "listen closes" answer with a listener number, not null, so they are
    // not checked here.
    for (const char* label : {"types", "one", "two", "three"})
        EXPECT_EQ((*shown)["shown"][label], Json({{"ok", nullptr}})) << label;
    EXPECT_TRUE((*shown)["shown"]["listen actions"]["ok"].is_number());
    // Notifications 2 and 3 have no body and no action type, and they come back with an empty body
    // and no actionTypeId key.
    EXPECT_EQ((*shown)["shown"]["active"]["ok"], Json::parse(R"([
        {"id": 1, "title": "Caricato", "body": "a.txt", "actionTypeId": "upload"},
        {"id": 2, "title": "Due", "body": ""}, {"id": 3, "title": "Tre", "body": ""}])"));
    auto one = service.notified("Caricato");
    auto two = service.notified("Due");
    auto three = service.notified("Tre");
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->actions, (std::vector<std::string>{"open", "Apri", "later", "Più tardi"}));
    // Notification 2 named no action type, so it offers the service no actions.
    EXPECT_TRUE(two->actions.empty());

    // Another client of the bus names itself the service in vain: straight to the program.
    GDBusConnection* impostor = connect_to(run.bus_address());
    ASSERT_TRUE(impostor);
    // The signal goes straight to the program's unique name, the sender of its Notify calls, but
    // it comes from another unique name. The events checked at the end show that the page hears
    // nothing of it.
    g_dbus_connection_emit_signal(impostor, one->sender.c_str(), kPath, kService, "ActionInvoked",
                                  g_variant_new("(us)", one->id, "open"), nullptr);
    // Its signal has passed the bus once this round trip is back.
    GVariant* id = g_dbus_connection_call_sync(impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    g_dbus_connection_close_sync(impostor, nullptr, nullptr);
    g_object_unref(impostor);

    // The service itself: an action the notification never offered, a notification
    // of someone else, the user's choice, then the user dismissing notification 2.
    service.emit("ActionInvoked", g_variant_new("(us)", one->id, "delete-everything"));
    service.emit("ActionInvoked", g_variant_new("(us)", 9999u, "open"));
    service.emit("ActionInvoked", g_variant_new("(us)", one->id, "later"));
    // Reason 2 is what the page is expected to receive as "dismissed"; this close also resolves
    // the page's wait for notification 2.
    service.emit("NotificationClosed", g_variant_new("(uu)", two->id, 2u));

    auto done = run.probe_with("done");
    ASSERT_TRUE(done) << run.stderr_text();
    const Json& r = (*done)["done"];
    // Notification 2 is no longer active once the service has reported it closed.
    EXPECT_EQ(r["active after the close"]["ok"], Json::parse(R"([
        {"id": 1, "title": "Caricato", "body": "a.txt", "actionTypeId": "upload"}, {"id": 3, "title": "Tre", "body": ""}])"));
    // Removing notification 3 sends CloseNotification for its service id, and the fake answers
    // with NotificationClosed reason 3.
    EXPECT_EQ(r["remove three"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["active after removing three"]["ok"], Json::parse(R"([
        {"id": 1, "title": "Caricato", "body": "a.txt", "actionTypeId": "upload"}])"));
    EXPECT_EQ(r["remove all"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["active at the end"]["ok"], Json::array());

    std::vector<std::uint32_t> closed_at_the_service;
    for (const auto& c : service.calls())
        if (c.method == "CloseNotification") closed_at_the_service.push_back(c.id);
    // Notification 2 was closed by the service itself, so the program never asks to close it. This
    // leaves only 3 and then 1, in the order the page removed them.
    EXPECT_EQ(closed_at_the_service, (std::vector<std::uint32_t>{three->id, one->id}));

    EXPECT_EQ(run.quit(), 0);
    std::vector<Json> actions, closes;
    for (auto& p : run.probes()) {
        if (!p.contains("event")) continue;
        // Only payloads of the page's notification events are kept; probes without an event field
        // are skipped.
        if (p["event"]["event"] == "notification:actionPerformed") actions.push_back(p["event"]["payload"]);
        if (p["event"]["event"] == "notification:closed") closes.push_back(p["event"]["payload"]);
    }
    EXPECT_EQ(Json(actions), Json::parse(R"([{"actionId": "later",
        "notification": {"id": 1, "title": "Caricato", "body": "a.txt", "actionTypeId": "upload"}}])"));
    // What the page removed itself is not reported back to it as closed.
    EXPECT_EQ(Json(closes), Json::parse(R"([{"notification": {"id": 2, "title": "Due", "body": ""}, "reason": "dismissed"}])"));
}

// Texts a bubble could not show are refused before the service hears of
// them; the longest that fit reach it whole. Bursts of them are answered.
constexpr const char* kNotificationTexts = R"js(
(async () => {
  let start;
  const started = new Promise((r) => { start = r; });
  const page = window.__velnorEvent;
  window.__velnorEvent = (e) => { page(e); if (e.event === 'tray:upload') start(); };
  post({ loaded: true });
  await started;
  const R = {};
  const notify = async (label, options) => (R[label] = await call('plugin:notification|notify', { options }));
  await notify('title 257', { title: 't'.repeat(257) });
  await notify('title of 10 MiB', { title: 't'.repeat(10 << 20) });
  await notify('title NUL', { title: 'a\u0000b' });
  await notify('body 4097', { title: 'b', body: 'b'.repeat(4097) });
  await notify('body NUL', { title: 'b', body: 'a\u0000b' });
  await notify('icon 4097', { title: 'i', icon: 'i'.repeat(4097) });
  R['batch with one too long'] = await call('plugin:notification|batch', { notifications: [{ title: 'ok' }, { title: 'x'.repeat(300) }] });
  const burst = await Promise.all(Array.from({ length: 200 }, (_, i) => call('plugin:notification|notify',
    { options: { title: 'burst', body: i % 2 ? 'b'.repeat(8000) : 'b' } })));
  R.burst = [...new Set(burst.map((a) => a.err ?? 'ok'))];
  await notify('longest', { title: 'è'.repeat(128), body: 'é'.repeat(2048) });
  post({ done: R });
})();
)js";

TEST(ProgramNotifications, TextsPastTheLimitsAreRefusedBeforeTheServiceHearsOfThem) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    ProgramRun run({.probe = kNotificationTexts});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    FakeNotifications service(run.bus_address());
    ASSERT_TRUE(service.owns_name());
    ASSERT_TRUE(run.tray_registered());
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    auto done = run.probe_with("done", std::chrono::seconds(60));
    ASSERT_TRUE(done) << run.stderr_text();
    const Json& r = (*done)["done"];
    // Each refusal names the `options` argument of `notify`, followed by the limit it broke.
    const std::string prefix = "invalid args `options` for command `notify`: ";
    const std::pair<const char*, std::string> refused[] = {
        {"title 257", "a notification's title is longer than 256 bytes"},
        {"title of 10 MiB", "a notification's title is longer than 256 bytes"},
        {"title NUL", "a notification's title holds a NUL character"},
        {"body 4097", "a notification's body is longer than 4096 bytes"},
        {"body NUL", "a notification's body holds a NUL character"},
        {"icon 4097", "a notification's icon is longer than 4096 bytes"},
    };
    // With these refused, the service-side checks at the end show that no Notify past the limits
    // reached the service.
    for (const auto& [label, error] : refused) EXPECT_EQ(r[label], Json({{"err", prefix + error}})) << label;
    // One title that is too long refuses the whole batch with the same error as a single notify.
    EXPECT_EQ(r["batch with one too long"], Json({{"err", prefix + "a notification's title is longer than 256 bytes"}}));
    // R.burst holds the distinct outcomes in the order of the burst: i = 0 has a one-byte body and
    // gives "ok", and i = 1 has 8000 bytes and gives the body error.
    EXPECT_EQ(r["burst"], Json({"ok", prefix + "a notification's body is longer than 4096 bytes"}));
    // 128 'è' take 256 bytes and 2048 'é' take 4096 bytes in UTF-8, so this notify sits exactly at
    // both limits.
    EXPECT_EQ(r["longest"], Json({{"ok", nullptr}}));
    std::string title, body;
    for (int i = 0; i < 128; ++i) title += "è";
    for (int i = 0; i < 2048; ++i) body += "é";
    std::vector<std::string> summaries;
    // Every Notify the service received is checked against the byte limits, whether it came from
    // the burst or from "longest".
    for (const auto& c : service.calls()) {
        if (c.method != "Notify") continue;
        summaries.push_back(c.summary);
        EXPECT_LE(c.summary.size(), 256u);
        EXPECT_LE(c.body.size(), 4096u);
    }
    ASSERT_FALSE(summaries.empty());
    // "longest" was the page's last notify, so its title must arrive last and byte for byte.
    EXPECT_EQ(summaries.back(), title);
    EXPECT_EQ(service.calls().back().body, body);
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
