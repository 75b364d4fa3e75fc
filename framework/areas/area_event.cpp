// plugin:event: the page keeps its own listeners; here they only get ids, and
// the page's emits go out to every listener like the application's.
#include "framework/areas/table_area.h"

namespace velnor::fw {

// The page keeps its own listeners; the native side only hands out ids.
PluginPtr make_event_area() {
    return std::make_unique<TableArea>("event", std::map<std::string, Handler>{
        {"listen", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             if (TRY(string_arg(r, "event", "")).empty()) return fail("invalid args `event` for command `listen`");
             return ++c.next_listener_id;
         }},
        {"unlisten", [](AppCore&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); }},
        {"emit", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string event = TRY(string_arg(r, "event", ""));
             if (event.empty()) return fail("invalid args `event` for command `emit`");
             c.emit(event, r.args.value("payload", Json(nullptr)));
             return Json(nullptr);
         }},
        {"emit_to", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string event = TRY(string_arg(r, "event", ""));
             if (event.empty()) return fail("invalid args `event` for command `emit_to`");
             const Json* target = argument(r, "target");
             std::string label;
             if (target && target->is_string()) label = target->get<std::string>();
             else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string())
                 label = (*target)["label"].get<std::string>();
             else if (target) return fail(plugins::invalid_argument(r.command, "target", "expected a window label or {label}"));
             c.emit_to(label, event, r.args.value("payload", Json(nullptr)));
             return Json(nullptr);
         }},
    });
}

}  // namespace velnor::fw
