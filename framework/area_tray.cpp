// plugin:tray: the page's view of tray icons, by id.
#include "framework/table_area.h"

namespace velnor::fw {

PluginPtr make_tray_area() {
    // Wraps a command body so that it receives a live tray. The tray is named by "rid" when that
    // is a string, else by "id". When no tray has that id, the call fails and the message carries
    // the id.
    auto with_tray = [](std::function<InvokeResult(TrayIcon&, const InvokeRequest&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string id = r.args.value("rid", Json(nullptr)).is_string() ? string_arg(r, "rid") : string_arg(r, "id");
            TrayIcon* tray = find_tray_icon(c.handle(), id);
            if (!tray) return fail("tray icon not found: " + id);
            return body(*tray, r);
        };
    };
    // Turns a tray setter's expected<void> into null on success, or into a failure carrying the
    // setter's own error text.
    auto result = [](std::expected<void, std::string> done) -> InvokeResult {
        if (!done) return fail(done.error());
        return Json(nullptr);
    };
    return std::make_unique<TableArea>("tray", std::map<std::string, Handler>{
        {"new", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Json options = object_arg(r, "options");
             // The default id counts the existing trays: with two trays already made, the new one
             // is "tray-3".
             std::string id = "tray-" + std::to_string(c.trays.size() + 1);
             if (options.contains("id") && options["id"].is_string()) id = options["id"].get<std::string>();
             else if (options.contains("id") && !options["id"].is_null()) throw ArgumentError{"options", "`id` expected a string"};
             TrayIconBuilder builder(id);
             // The tooltip is applied only when it is a string; any other value is passed over in
             // silence.
             if (options.contains("tooltip") && options["tooltip"].is_string()) builder.tooltip(options["tooltip"]);
             // Every tray made here starts with the context's default window icon, whatever the
             // options say.
             builder.icon(c.context.default_window_icon);
             auto tray = builder.build(c.handle());
             if (!tray) return fail(tray.error());
             // Answers the id twice, as the [rid, id] pair the page expects. Because the rid is
             // that same string, with_tray accepts a string rid as the lookup key.
             return Json::array({id, id});
         }},
        {"get_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string id = string_arg(r, "id");
             // Answers the id back when the tray exists and null when it does not, so the page can
             // test for presence.
             return find_tray_icon(c.handle(), id) ? Json(id) : Json(nullptr);
         }},
        {"remove_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             return remove_tray_icon(c.handle(), string_arg(r, "id"));
         }},
        {"set_icon", with_tray([result](TrayIcon& t, const InvokeRequest&) { return result(t.set_icon(std::nullopt)); })},
        {"set_menu", with_tray([result](TrayIcon& t, const InvokeRequest&) { return result(t.set_menu(std::nullopt)); })},
        {"set_tooltip", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             return result(t.set_tooltip(string_arg(r, "tooltip")));
         })},
        {"set_title", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             return result(t.set_title(string_arg(r, "title")));
         })},
        {"set_visible", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             // When "visible" is missing, it defaults to true, so a bare call shows the tray.
             return result(t.set_visible(boolean_arg(r, "visible", true)));
         })},
        {"set_temp_dir_path", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_icon_as_template", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_icon_with_as_template", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_show_menu_on_left_click", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
    });
}

}  // namespace velnor::fw
