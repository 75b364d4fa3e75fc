// Desktop notifications of the page (plugin:notification|…) through the
// freedesktop notification service over D-Bus. The desktop grants every
// application the right to notify, so the permission questions answer
// "granted". Channels, action types, listeners and the list of shown
// notifications belong to mobile systems and answer that they are not
// available here.
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "framework/plugins/args.h"
#include "framework/plugins/gobject_ref.h"
#include "framework/plugins/plugins.h"
#include "framework/runtime/spawn.h"

namespace velnor::fw {

namespace {

using namespace plugins;

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";

// The page's notification ids and the service's ids of what we have shown.
struct Shown {
    std::mutex mutex;  // guards ids
    std::map<std::int64_t, std::uint32_t> ids;
};

std::expected<GVariantPtr, std::string> call_service(const char* method, GVariant* parameters) {
    GError* raw = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus) {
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

std::expected<void, std::string> show(const Json& options, const std::string& app_name, Shown& shown) {
    if (!options.is_object()) return std::unexpected(invalid_argument("notify", "options", "expected an object"));
    auto title = string_member(options, "title", "");
    auto body = string_member(options, "body", "");
    auto icon = string_member(options, "icon", "");
    auto page_id = integer_member(options, "id", 0);
    for (const auto* read : {&title, &body, &icon})
        if (!*read) return std::unexpected(invalid_argument("notify", "options", read->error()));
    if (!page_id) return std::unexpected(invalid_argument("notify", "options", page_id.error()));
    std::int64_t id = *page_id;
    std::uint32_t replaces = 0;
    {
        std::lock_guard lock(shown.mutex);
        if (auto it = shown.ids.find(id); id != 0 && it != shown.ids.end()) replaces = it->second;
    }
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto reply = call_service("Notify", g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon->c_str(),
                                                      title->c_str(), body->c_str(), &actions, &hints, -1));
    if (!reply) return std::unexpected(reply.error());
    std::uint32_t service_id = 0;
    g_variant_get(reply->get(), "(u)", &service_id);
    std::lock_guard lock(shown.mutex);
    shown.ids[id] = service_id;
    return {};
}

std::expected<void, std::string> close(std::vector<std::uint32_t> service_ids) {
    for (std::uint32_t id : service_ids) {
        auto reply = call_service("CloseNotification", g_variant_new("(u)", id));
        if (!reply) return std::unexpected(reply.error());
    }
    return {};
}

std::vector<std::uint32_t> take(Shown& shown, const Json& page_ids, bool all) {
    std::vector<std::uint32_t> taken;
    std::lock_guard lock(shown.mutex);
    if (all) {
        for (const auto& [page_id, service_id] : shown.ids) taken.push_back(service_id);
        shown.ids.clear();
        return taken;
    }
    for (const auto& id : page_ids.is_array() ? page_ids : Json::array()) {
        if (!id.is_number_integer()) continue;
        if (auto node = shown.ids.extract(id.get<std::int64_t>())) taken.push_back(node.mapped());
    }
    return taken;
}

InvokeResult answer(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(Json(done.error()));
    return Json();
}

class NotificationPlugin final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }

    void setup(PluginHost& host) override { app_name_ = host.product_name(); }

    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        const std::string& command = request.command;
        if (command == "is_permission_granted") return reply(Json(true));
        if (command == "request_permission" || command == "permission_state") return reply(Json("granted"));
        if (command == "get_pending") return reply(Json::array());  // nothing is ever scheduled here
        if (command != "notify" && command != "show" && command != "batch" && command != "cancel" &&
            command != "cancel_all")
            return reply(std::unexpected(Json(fmt::format("plugin:notification|{} is not available on this platform", command))));
        // D-Bus round trips stay off the main thread.
        runtime::spawn([request = std::move(request), reply = std::move(reply), shown = shown_, app = app_name_] {
            reply(run(request, app, *shown));
        });
    }

private:
    static InvokeResult run(const InvokeRequest& request, const std::string& app, Shown& shown) {
        const std::string& command = request.command;
        if (command == "notify" || command == "show") return answer(show(request.args.value("options", request.args), app, shown));
        if (command == "batch") {
            for (const auto& options : request.args.value("notifications", Json::array())) {
                auto done = show(options, app, shown);
                if (!done) return answer(done);
            }
            return Json();
        }
        return answer(close(take(shown, request.args.value("notifications", Json::array()), command == "cancel_all")));
    }

    std::string app_name_ = "Velnor Drive";
    std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

}  // namespace

PluginPtr make_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace velnor::fw
