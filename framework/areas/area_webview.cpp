// plugin:webview: the web views, their place and size, the developer tools.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/areas/table_area.h"

namespace velnor::fw {

// Each command addresses a view by "label", which defaults to the invoking window's label. Every
// window holds exactly one view, found through its window.
PluginPtr make_webview_area() {
    auto on_view = [](std::function<InvokeResult(Window&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string label = TRY(string_arg(r, "label", r.window_label));
            Window* window = c.window(label);
            if (!window) return fail("webview not found: " + label);
            return body(*window);
        };
    };
    return std::make_unique<TableArea>("webview", std::map<std::string, Handler>{
        {"get_all_webviews", [](AppCore& c, const InvokeRequest&) -> InvokeResult {
             Json list = Json::array();
             // The view's label and its window's label are both the window's label, since the two
             // are one-to-one here.
             for (auto& w : c.windows) list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
             return list;
         }},
        // Where the view sits in its window: below a menu bar, once the window has one.
        {"webview_position", on_view([](Window& w) -> InvokeResult {
             // Maps the view's origin into the toplevel's coordinates, so a menu bar above the
             // view shows as a y offset. When GTK cannot translate, for example before the widgets
             // are realised, the view's own allocation is used.
             int x = 0, y = 0;
             GtkWidget* view = GTK_WIDGET(w.web_view());
             if (!gtk_widget_translate_coordinates(view, GTK_WIDGET(w.gtk_window()), 0, 0, &x, &y)) {
                 GtkAllocation allocation;
                 gtk_widget_get_allocation(view, &allocation);
                 x = allocation.x;
                 y = allocation.y;
             }
             return Json{{"x", x}, {"y", y}};
         })},
        {"webview_size", on_view([](Window& w) -> InvokeResult {
             // This is the window's inner size, not the view's allocation, so any menu bar height
             // is included.
             Size s = w.inner_size();
             return Json{{"width", s.width}, {"height", s.height}};
         })},
        {"internal_toggle_devtools", on_view([](Window& w) -> InvokeResult {
             // Developer extras are switched on first because the inspector stays unavailable
             // without them.
             webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.web_view()), TRUE);
             WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.web_view());
             // The inspector has a web view of its own only while it is shown, so this toggles
             // between open and closed.
             if (webkit_web_inspector_get_web_view(inspector))
                 webkit_web_inspector_close(inspector);
             else
                 webkit_web_inspector_show(inspector);
             return Json(nullptr);
         })},
    });
}

}  // namespace velnor::fw
