// Desktop notifications of the page (plugin:notification|…) through the
// freedesktop notification service over D-Bus. The desktop grants every
// application the right to notify, so the permission questions answer
// "granted".
//
// Map: the registry of what was shown (Registry), the service's calls
// (call_service), the commands (show, close, action types, listeners), and
// the service's signals (Signals), which arrive on the main thread and go to
// the page as the events `notification:actionPerformed` and
// `notification:closed` once it has registered a listener for them.
// Channels belong to mobile systems and answer that they are not available
// here; so does a schedule, since nothing here would show it at its time.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gio/gio.h>

#include "framework/invoke/limits.h"
#include "framework/plugins/args.h"
#include "framework/app/gobject_ptr.h"
#include "framework/plugins/plugins.h"
#include "runtime/spawn.h"

namespace velnor::fw {

namespace {

using namespace plugins;

// The bus name, the interface of every call and the sender expected on signals are all this one
// string.
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

// Bounds on what the page may register: a desktop shows a few buttons with short labels.
constexpr std::size_t kMaxActionTypes = 64;
// Checked in register_action_types; a type over these bounds makes the whole list fail.
constexpr std::size_t kMaxActionsPerType = 8;
constexpr std::size_t kMaxActionIdBytes = 128;
constexpr std::size_t kMaxActionTitleBytes = 256;
// Notifications whose end the service never reported are forgotten past this many.
constexpr std::size_t kMaxActive = 512;

// The id is the key sent to the service and reported back by ActionInvoked; the title is the label
// the service shows.
struct Action {
    std::string id;
    std::string title;
};

// One notification the service shows for us.
struct Shown {
    // The id that Notify returned; signals, CloseNotification and replacement all go by it.
    std::uint32_t service_id = 0;
    // The id the page chose; a repeated non-zero id replaces the earlier bubble, while 0 always
    // makes a new one.
    std::int64_t page_id = 0;
    std::string title;
    std::string body;
    std::string action_type;  // empty: none
    std::vector<std::string> action_ids;

    // The form the page sees in get_active and in both events; actionTypeId appears only when a
    // type was used.
    Json to_page() const {
        Json out{{"id", page_id}, {"title", title}, {"body", body}};
        if (!action_type.empty()) out["actionTypeId"] = action_type;
        return out;
    }
};

// Everything the commands and the signals share; each member is read and
// changed under the one mutex, never across a D-Bus call.
struct Registry {
    std::mutex mutex;
    // Keyed by type id; registering an id again replaces its actions.
    std::map<std::string, std::vector<Action>> action_types;
    std::deque<Shown> active;  // in the order they were shown
    std::set<std::string> listened;  // the events the page registered a listener for
    // Only counted up and handed back to the page; nothing here removes a listener by it.
    std::uint64_t next_listener = 1;
    std::string owner;  // the service's unique name on the bus; empty while none owns it
};

// Maps the reason code of NotificationClosed to the page's word; any code other than 1 to 3 gives
// "undefined".
const char* closed_reason(std::uint32_t code) {
    switch (code) {
        case 1: return "expired";
        case 2: return "dismissed";
        case 3: return "closed";
        default: return "undefined";
    }
}

// A blocking call that fetches the session bus each time and waits up to 5000 ms for the reply;
// callers run it off the main thread.
std::expected<GVariantPtr, std::string> call_service(const char* method, GVariant* parameters) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus) {
        // The call is never made, so the floating parameters are sunk and released here instead of
        // being consumed by the call.
        GVariantPtr unsent(parameters ? g_variant_ref_sink(parameters) : nullptr);
        return std::unexpected(fmt::format("notification service unavailable: {}", error ? error->message : "no session bus"));
    }
    raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(bus.get(), service, object_path, service, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    error.reset(raw);
    if (!reply) return std::unexpected(fmt::format("notification service unavailable: {}", error ? error->message : "no reply"));
    return reply;
}

// Validates the options, copies the action type's actions and the id to replace under the lock,
// then calls Notify with the lock released and records the returned id.
std::expected<void, std::string> show(const Json& options, const std::string& app_name, Registry& registry) {
    const std::string command = "notify";  // show and batch read their options as notify does
    if (!options.is_object()) return std::unexpected(invalid_argument(command, "options", "expected an object"));
    auto title = string_member(options, "title", "");
    auto body = string_member(options, "body", "");
    auto icon = string_member(options, "icon", "");
    auto type = string_member(options, "actionTypeId", "");
    auto page_id = integer_member(options, "id", 0);
    // The first member that fails to read is the one reported.
    for (const auto* read : {&title, &body, &icon, &type})
        if (!*read) return std::unexpected(invalid_argument(command, "options", read->error()));
    if (!page_id) return std::unexpected(invalid_argument(command, "options", page_id.error()));
    // What a bubble can show, and what the service is sent as D-Bus text.
    for (const auto& [what, text, limit] : {std::tuple{"a notification's title", &*title, kMaxNotificationTitleBytes},
                                            std::tuple{"a notification's body", &*body, kMaxNotificationBodyBytes},
                                            std::tuple{"a notification's icon", &*icon, kMaxNotificationIconBytes}})
        if (auto ok = check_text(what, *text, limit); !ok)
            return std::unexpected(invalid_argument(command, "options", ok.error()));
    // Any schedule that is not null is refused, since nothing here would show it later.
    if (auto at = options.find("schedule"); at != options.end() && !at->is_null())
        return std::unexpected(invalid_argument(command, "options", "`schedule` is not available on this platform"));

    Shown shown{0, *page_id, *title, *body, *type, {}};
    std::uint32_t replaces = 0;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    {
        std::lock_guard lock(registry.mutex);
        if (!type->empty()) {
            auto it = registry.action_types.find(*type);
            if (it == registry.action_types.end()) {
                // The builders are cleared on this early return; on the normal path g_variant_new
                // ends them.
                g_variant_builder_clear(&actions);
                g_variant_builder_clear(&hints);
                return std::unexpected(invalid_argument(command, "options", fmt::format("no action type `{}` was registered", *type)));
            }
            // The list alternates keys and labels, as Notify expects: actions reply/Reply and
            // later/Later give ["reply", "Reply", "later", "Later"].
            for (const Action& action : it->second) {
                g_variant_builder_add(&actions, "s", action.id.c_str());
                g_variant_builder_add(&actions, "s", action.title.c_str());
                shown.action_ids.push_back(action.id);
            }
        }
        auto same = std::ranges::find_if(registry.active, [&](const Shown& s) { return s.page_id == *page_id; });
        // Asks the service to replace the earlier bubble in place when this non-zero page id is
        // still active; otherwise 0 asks for a new one.
        if (*page_id != 0 && same != registry.active.end()) replaces = same->service_id;
    }
    // The lock ended with the block above, so no D-Bus round trip happens under the mutex.
    auto reply = call_service("Notify", g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon->c_str(),
                                                      title->c_str(), body->c_str(), &actions, &hints, -1));
    if (!reply) return std::unexpected(reply.error());
    g_variant_get(reply->get(), "(u)", &shown.service_id);
    std::lock_guard lock(registry.mutex);
    // A replaced bubble can come back with its old id: page id 7 shown as service id 42, shown
    // again, replaces 42 and gets 42, so the old entry is dropped and the new one goes to the end.
    std::erase_if(registry.active, [&](const Shown& s) { return s.service_id == shown.service_id; });
    registry.active.push_back(std::move(shown));
    // Past kMaxActive the oldest entry is forgotten, and its later signals are then ignored.
    if (registry.active.size() > kMaxActive) registry.active.pop_front();
    return {};
}

// Closes one id after another and stops at the first failure; the ids were already taken from the
// registry, so the ones not reached are forgotten all the same.
std::expected<void, std::string> close(const std::vector<std::uint32_t>& service_ids) {
    for (std::uint32_t id : service_ids) {
        auto reply = call_service("CloseNotification", g_variant_new("(u)", id));
        if (!reply) return std::unexpected(reply.error());
    }
    return {};
}

// The page ids to close: a list of ids or of {id} objects; none given is all of them.
std::expected<std::optional<std::set<std::int64_t>>, std::string> page_ids_of(const InvokeRequest& request) {
    auto list = request.args.find("notifications");
    // Absent or null means every active notification, which run treats per command.
    if (list == request.args.end() || list->is_null()) return std::nullopt;
    if (!list->is_array()) return std::unexpected(invalid_argument(request.command, "notifications", "expected a list"));
    std::set<std::int64_t> ids;
    for (const auto& entry : *list) {
        // An entry may be 5 or {"id": 5}; an object without an id reads as null and is refused.
        const Json& id = entry.is_object() ? entry.value("id", Json()) : entry;
        if (!id.is_number_integer())
            return std::unexpected(invalid_argument(request.command, "notifications", "each entry needs an integer `id`"));
        // Repeated ids collapse into one.
        ids.insert(id.get<std::int64_t>());
    }
    return ids;
}

// Removes the matching entries under the lock and returns their service ids; nullopt takes all of
// them, an empty set takes none.
std::vector<std::uint32_t> take(Registry& registry, const std::optional<std::set<std::int64_t>>& page_ids) {
    std::vector<std::uint32_t> taken;
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.active, [&](const Shown& s) {
        if (page_ids && !page_ids->contains(s.page_id)) return false;
        taken.push_back(s.service_id);
        return true;
    });
    return taken;
}

// Missing, non-string and empty values are refused alike; the limit counts bytes, not characters.
std::expected<std::string, std::string> text_of_member(const Json& object, const char* key, std::size_t limit) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected(fmt::format("`{}` expected a non-empty string", key));
    if (it->get_ref<const std::string&>().size() > limit)
        return std::unexpected(fmt::format("`{}` is longer than {} bytes", key, limit));
    return it->get<std::string>();
}

// Reads every type first: a list with one bad entry registers nothing.
InvokeResult register_action_types(const InvokeRequest& request, Registry& registry) {
    auto bad = [&](const std::string& why) { return std::unexpected(Json(invalid_argument(request.command, "types", why))); };
    auto list = request.args.find("types");
    if (list == request.args.end() || !list->is_array()) return bad("expected a list");
    // Within one list a later type with the same id replaces the earlier one.
    std::map<std::string, std::vector<Action>> read;
    for (const auto& type : *list) {
        if (!type.is_object()) return bad("each action type is an object");
        auto id = text_of_member(type, "id", kMaxActionIdBytes);
        if (!id) return bad(id.error());
        auto actions = type.find("actions");
        if (actions == type.end() || !actions->is_array()) return bad("`actions` expected a list");
        if (actions->size() > kMaxActionsPerType)
            return bad(fmt::format("an action type holds at most {} actions", kMaxActionsPerType));
        std::vector<Action> made;
        for (const auto& action : *actions) {
            if (!action.is_object()) return bad("each action is an object");
            auto action_id = text_of_member(action, "id", kMaxActionIdBytes);
            if (!action_id) return bad(action_id.error());
            auto title = text_of_member(action, "title", kMaxActionTitleBytes);
            if (!title) return bad(title.error());
            // Each action id may appear once per type, since the service reports an action only by
            // its key.
            if (std::ranges::any_of(made, [&](const Action& a) { return a.id == *action_id; }))
                return bad(fmt::format("the action `{}` appears twice in `{}`", *action_id, *id));
            made.push_back({*action_id, *title});
        }
        read[*id] = std::move(made);
    }
    std::lock_guard lock(registry.mutex);
    // Counts the types that would exist after the merge; replacing a registered id adds nothing.
    // With 63 registered, one known and one new id give 64 and pass, while two new ids give 65 and
    // fail.
    std::size_t total = registry.action_types.size();
    for (const auto& [id, actions] : read) total += registry.action_types.contains(id) ? 0 : 1;
    if (total > kMaxActionTypes) return bad(fmt::format("at most {} action types may be registered", kMaxActionTypes));
    // Stored only once the whole list was read and the count fits, so a failure leaves the
    // registry as it was.
    for (auto& [id, actions] : read) registry.action_types[id] = std::move(actions);
    return Json();
}

constexpr std::string_view kListenedEvents[] = {"actionPerformed", "closed"};

// Marks the event as listened for the plugin's lifetime; the number returned grows by one on each
// call.
InvokeResult register_listener(const InvokeRequest& request, Registry& registry) {
    auto event = string_arg(request, "event");
    if (!event) return std::unexpected(Json(event.error()));
    if (std::ranges::find(kListenedEvents, std::string_view(*event)) == std::end(kListenedEvents))
        return std::unexpected(Json(invalid_argument(request.command, "event",
                                                     fmt::format("`{}` is none of actionPerformed, closed", *event))));
    std::lock_guard lock(registry.mutex);
    registry.listened.insert(*event);
    return Json(registry.next_listener++);
}

// Turns a plain result into the invoke answer: null on success, the message as a JSON string on
// failure.
InvokeResult answer(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(Json(done.error()));
    return Json();
}

// What the page's listeners hear of the service, on the main thread.
struct Signals {
    // Shared with the plugin and the spawned command tasks, so all of them see one registry.
    std::shared_ptr<Registry> registry;
    PluginHost* host = nullptr;
    // Set by the plugin's destructor; a connection that completes afterwards is released at once.
    std::atomic<bool> ended{false};
    GDBusConnection* bus = nullptr;  // a reference of ours once connected
    guint action_subscription = 0;
    guint closed_subscription = 0;
    guint owner_watch = 0;

    // The subscriptions are removed before the bus reference is dropped.
    ~Signals() {
        if (bus) {
            if (action_subscription) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
            if (closed_subscription) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
            g_object_unref(bus);
        }
        if (owner_watch) g_bus_unwatch_name(owner_watch);
    }

    // The box owns the heap copy of the shared_ptr that setup handed over, keeping Signals alive
    // until this runs and freeing the copy when it returns. The subscriptions and the name watch
    // hold a plain pointer to Signals, and the destructor removes them.
    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Signals>> box(static_cast<std::shared_ptr<Signals>*>(data));
        Signals& self = **box;
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        // Without a bus no signal ever arrives, so the page gets no events, while the commands
        // still reach the service through call_service.
        if (!bus) return;
        if (self.ended) return g_object_unref(bus);
        self.bus = bus;
        // The signals name the service as sender; the owner check below is what trusts them.
        self.action_subscription = g_dbus_connection_signal_subscribe(
            bus, service, service, "ActionInvoked", object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Signals::action,
            &self, nullptr);
        self.closed_subscription = g_dbus_connection_signal_subscribe(
            bus, service, service, "NotificationClosed", object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &Signals::closed, &self, nullptr);
        // The watch reports the current owner and each change, and find_from relies on what it
        // records.
        self.owner_watch = g_bus_watch_name_on_connection(bus, service, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                          &Signals::appeared, &Signals::vanished, &self, nullptr);
    }

    static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        std::lock_guard lock(self.registry->mutex);
        self.registry->owner = owner ? owner : "";
    }

    // A service that has gone took its notifications with it; a new one knows none of our ids.
    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        std::lock_guard lock(self.registry->mutex);
        self.registry->owner.clear();
        self.registry->active.clear();
    }

    // The notification the service's signal names, when it comes from the service itself.
    static std::deque<Shown>::iterator find_from(Registry& registry, const gchar* sender, std::uint32_t id) {
        // A signal counts only when its sender is the unique name that owns the service now;
        // before the watch reports an owner, every signal is ignored.
        if (registry.owner.empty() || !sender || registry.owner != sender) return registry.active.end();
        return std::ranges::find_if(registry.active, [&](const Shown& s) { return s.service_id == id; });
    }

    static void action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        // g_variant_get needs the parameters to match its format, so a signal of another shape is
        // dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        std::uint32_t id = 0;
        const gchar* key = nullptr;
        // The &s borrows the key from the parameters, which stay valid for the length of the
        // callback.
        g_variant_get(parameters, "(u&s)", &id, &key);
        Json payload;
        {
            std::lock_guard lock(self.registry->mutex);
            auto shown = find_from(*self.registry, sender, id);
            // Without a listener nothing is emitted, and the notification stays active.
            if (shown == self.registry->active.end() || !self.registry->listened.contains("actionPerformed")) return;
            // Only the actions this notification offered.
            if (std::ranges::find(shown->action_ids, std::string(key)) == shown->action_ids.end()) return;
            payload = Json{{"actionId", key}, {"notification", shown->to_page()}};
        }
        // Emitted after the lock is released.
        self.host->emit("notification:actionPerformed", payload);
    }

    // The entry is removed whether or not the page listens, since the bubble is gone either way.
    static void closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        std::uint32_t id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        Json payload;
        {
            std::lock_guard lock(self.registry->mutex);
            auto shown = find_from(*self.registry, sender, id);
            if (shown == self.registry->active.end()) return;
            payload = Json{{"notification", shown->to_page()}, {"reason", closed_reason(reason)}};
            self.registry->active.erase(shown);
            if (!self.registry->listened.contains("closed")) return;
        }
        self.host->emit("notification:closed", payload);
    }
};

class NotificationPlugin final : public Plugin {
public:
    // Signals may outlive the plugin through the copy given to g_bus_get; the flag makes a late
    // connection drop the bus instead of subscribing.
    ~NotificationPlugin() override {
        if (signals_) signals_->ended = true;
    }

    std::string_view name() const override { return "notification"; }

    // Called before any command, since it sets app_name_ and starts the asynchronous connection
    // for the signals.
    void setup(PluginHost& host) override {
        app_name_ = host.product_name();
        signals_ = std::make_shared<Signals>();
        signals_->registry = registry_;
        signals_->host = &host;
        // Connected without waiting: the signals then come to the main loop, which runs this.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Signals::connected, new std::shared_ptr<Signals>(signals_));
    }

    // Permission questions, listeners, action types and get_active are answered at once on the
    // calling thread; commands that talk to the service are handed to runtime::spawn.
    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        const std::string& command = request.command;
        if (command == "is_permission_granted") return reply(Json(true));
        if (command == "request_permission" || command == "permission_state") return reply(Json("granted"));
        if (command == "get_pending") return reply(Json::array());  // nothing is ever scheduled here
        if (command == "register_action_types") return reply(register_action_types(request, *registry_));
        if (command == "register_listener") return reply(register_listener(request, *registry_));
        if (command == "get_active") return reply(active());
        // Channels, schedules and any other command are refused here.
        if (command != "notify" && command != "show" && command != "batch" && command != "cancel" &&
            command != "cancel_all" && command != "remove_active")
            return reply(std::unexpected(Json(fmt::format("plugin:notification|{} is not available on this platform", command))));
        // D-Bus round trips stay off the main thread.
        runtime::spawn([request = std::move(request), reply = std::move(reply), registry = registry_, app = app_name_] {
            // The task holds its own reference to the registry and a copy of the app name, so it
            // does not depend on the plugin's lifetime.
            reply(run(request, app, *registry));
        });
    }

private:
    // A snapshot taken under the lock, oldest first.
    InvokeResult active() {
        Json list = Json::array();
        std::lock_guard lock(registry_->mutex);
        for (const Shown& shown : registry_->active) list.push_back(shown.to_page());
        return list;
    }

    static InvokeResult run(const InvokeRequest& request, const std::string& app, Registry& registry) {
        const std::string& command = request.command;
        // The options may sit under "options" or be the arguments themselves.
        if (command == "notify" || command == "show")
            return answer(show(request.args.value("options", request.args), app, registry));
        if (command == "batch") {
            // Stops at the first failure; the notifications shown before it stay shown.
            for (const auto& options : request.args.value("notifications", Json::array())) {
                auto done = show(options, app, registry);
                if (!done) return answer(done);
            }
            return Json();
        }
        if (command == "cancel_all") return answer(close(take(registry, std::nullopt)));
        auto ids = page_ids_of(request);
        if (!ids) return std::unexpected(Json(ids.error()));
        // A cancel without a list does nothing, whereas remove_active without one closes every
        // active notification.
        if (command == "cancel" && !*ids) return Json();  // a cancel names what it cancels
        return answer(close(take(registry, *ids)));
    }

    // Replaced in setup by the host's product name, which Notify sends as the application name.
    std::string app_name_ = "Velnor Drive";
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    std::shared_ptr<Signals> signals_;
};

}  // namespace

PluginPtr make_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace velnor::fw
