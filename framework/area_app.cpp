// plugin:app: the application's name, version and identifier, from the context.
#include "framework/table_area.h"

namespace velnor::fw {

// Each command either answers from the core or answers with a fixed value.
PluginPtr make_app_area() {
    return std::make_unique<TableArea>("app", std::map<std::string, Handler>{
        {"name", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.product_name(); }},
        {"version", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.version(); }},
        {"identifier", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return c.identifier(); }},
        {"tauri_version", [](AppCore&, const InvokeRequest&) -> InvokeResult { return "0.1.0"; }},
        {"bundle_type", [](AppCore&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); }},
        {"register_listener", [](AppCore& c, const InvokeRequest&) -> InvokeResult { return ++c.next_listener_id; }},
        {"remove_listener", [](AppCore&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); }},
        {"supports_multiple_windows", [](AppCore&, const InvokeRequest&) -> InvokeResult { return false; }},
    });
}

}  // namespace velnor::fw
