// plugin:app: the application's name, version and identifier, from the context,
// and the page's application listeners.
#include <memory>
#include <set>

#include "framework/areas/table_area.h"

namespace velnor::fw {

PluginPtr make_app_area() {
    // Ids of the listeners the page registered and has not removed; main thread only.
    auto listeners = std::make_shared<std::set<uint64_t>>();
    return std::make_unique<TableArea>("app", std::map<std::string, Handler>{
        {"name", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.product_name(); }},
        {"version", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.version(); }},
        {"identifier", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.identifier(); }},
        {"tauri_version", [](AppCore&, const InvokeRequest&) -> InvokeResult { return "0.1.0"; }},
        {"bundle_type", [](AppCore&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); }},
        {"register_listener", [listeners](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             if (TRY(string_arg(r, "event", "")).empty()) return fail("invalid args `event` for command `register_listener`");
             uint64_t id = ++c.next_listener_id;
             listeners->insert(id);
             return id;
         }},
        {"remove_listener", [listeners](AppCore&, const InvokeRequest& r) -> InvokeResult {
             Json id = r.args.value("id", Json(nullptr));
             if (!id.is_number_unsigned()) return fail("invalid args `id` for command `remove_listener`");
             if (listeners->erase(id.get<uint64_t>()) == 0)
                 return fail("no application listener with id " + std::to_string(id.get<uint64_t>()));
             return Json(nullptr);
         }},
        // The framework makes a window of its own for every window the manifest names.
        {"supports_multiple_windows", [](AppCore&, const InvokeRequest&) -> InvokeResult { return true; }},
    });
}

}  // namespace velnor::fw
