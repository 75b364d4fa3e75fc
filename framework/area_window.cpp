// plugin:window: the properties and the show / hide / focus / close requests of
// a window, by label (the invoking window when none is given).
#include <gtk/gtk.h>

#include "framework/table_area.h"

namespace velnor::fw {

using WindowGetter = std::function<Json(Window&)>;
using WindowAction = std::expected<void, std::string> (Window::*)();

PluginPtr make_window_area() {
    // Wraps a body that needs a window. The label comes from the "label" argument and defaults to
    // the invoking window's label. When no window has that label, the call fails with the label in
    // the message.
    auto on_window = [](std::function<InvokeResult(Window&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string label = string_arg(r, "label", r.window_label);
            Window* window = c.window(label);
            if (!window) return fail("window not found: " + label);
            return body(*window);
        };
    };
    // Turns a pointer to a Window member returning expected<void> into a handler: null on success,
    // or a failure with the member's error text.
    auto action = [on_window](WindowAction act) {
        return on_window([act](Window& w) -> InvokeResult {
            if (auto done = (w.*act)(); !done) return fail(done.error());
            return Json(nullptr);
        });
    };
    // Wraps a function that reads one value from the window and returns it as the answer
    // unchanged.
    auto getter = [on_window](WindowGetter get) {
        return on_window([get](Window& w) -> InvokeResult { return get(w); });
    };
    // Sizes are answered as {width, height} and positions as {x, y}, the object shapes the page
    // reads.
    auto size = [](Size s) { return Json{{"width", s.width}, {"height", s.height}}; };
    auto position = [](Position p) { return Json{{"x", p.x}, {"y", p.y}}; };

    // Some getters answer fixed values and never ask the window: closable, minimizable and enabled
    // are always true, always-on-top and always-on-bottom are false, and the theme is always
    // "light". is_maximizable simply mirrors is_resizable.
    std::map<std::string, Handler> commands{
        {"close", action(&Window::close)},
        {"hide", action(&Window::hide)},
        {"show", action(&Window::show)},
        {"minimize", action(&Window::minimize)},
        {"unminimize", action(&Window::unminimize)},
        {"maximize", action(&Window::maximize)},
        {"unmaximize", action(&Window::unmaximize)},
        {"set_focus", action(&Window::set_focus)},
        {"title", getter([](Window& w) { return Json(w.title()); })},
        {"is_visible", getter([](Window& w) { return Json(w.is_visible()); })},
        {"is_focused", getter([](Window& w) { return Json(w.is_focused()); })},
        {"is_minimized", getter([](Window& w) { return Json(w.is_minimized()); })},
        {"is_maximized", getter([](Window& w) { return Json(w.is_maximized()); })},
        {"is_fullscreen", getter([](Window& w) { return Json(w.is_fullscreen()); })},
        {"is_resizable", getter([](Window& w) { return Json(w.is_resizable()); })},
        {"is_decorated", getter([](Window& w) { return Json(w.is_decorated()); })},
        {"is_closable", getter([](Window&) { return Json(true); })},
        {"is_maximizable", getter([](Window& w) { return Json(w.is_resizable()); })},
        {"is_minimizable", getter([](Window&) { return Json(true); })},
        {"is_enabled", getter([](Window&) { return Json(true); })},
        {"is_always_on_top", getter([](Window&) { return Json(false); })},
        {"is_always_on_bottom", getter([](Window&) { return Json(false); })},
        {"is_skip_taskbar", getter([](Window& w) { return Json(w.config().skip_taskbar); })},
        {"internal_toggle_maximize", on_window([](Window& w) -> InvokeResult {
             // Chooses the opposite of the current state, so one command both maximizes and
             // restores. Either failure is passed back with its text.
             auto done = w.is_maximized() ? w.unmaximize() : w.maximize();
             if (!done) return fail(done.error());
             return Json(nullptr);
         })},
        {"inner_size", getter([size](Window& w) { return size(w.inner_size()); })},
        {"outer_size", getter([size](Window& w) { return size(w.outer_size()); })},
        {"inner_position", getter([position](Window& w) { return position(w.position()); })},
        {"outer_position", getter([position](Window& w) { return position(w.position()); })},
        {"scale_factor", getter([](Window& w) { return Json(w.scale_factor()); })},
        {"theme", getter([](Window&) { return Json("light"); })},
    };
    // Labels come out in the order of the core's window list.
    commands["get_all_windows"] = [](AppCore& c, const InvokeRequest&) -> InvokeResult {
        Json labels = Json::array();
        for (auto& w : c.windows) labels.push_back(w->label());
        return labels;
    };
    commands["cursor_position"] = [](AppCore&, const InvokeRequest&) -> InvokeResult {
        // With no display or no seat, the answer stays at the initial (0, 0). Otherwise GDK fills
        // in the pointer's position on its screen.
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return Json{{"x", x}, {"y", y}};
    };
    // GDK reports monitor geometry in application pixels; the scale factor is sent beside it. A
    // monitor without a model name gets an empty name.
    auto describe = [](GdkMonitor* monitor) -> Json {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        // gdk_monitor_get_model may return null, so the name falls back to empty text rather than
        // building a string from a null pointer.
        const char* model = gdk_monitor_get_model(monitor);
        return Json{{"name", model ? model : ""},
                    {"size", {{"width", r.width}, {"height", r.height}}},
                    {"position", {{"x", r.x}, {"y", r.y}}},
                    {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
    };
    // All three commands ignore their arguments and describe the same monitor: the primary one, or
    // else monitor 0. When there is no display or no monitor, they answer null.
    for (const char* name : {"primary_monitor", "current_monitor", "monitor_from_point"}) {
        commands[name] = [describe](AppCore&, const InvokeRequest&) -> InvokeResult {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            // The display may name no primary monitor, so the first one is used in its place.
            if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
            return monitor ? describe(monitor) : Json(nullptr);
        };
    }
    commands["available_monitors"] = [describe](AppCore&, const InvokeRequest&) -> InvokeResult {
        Json list = Json::array();
        GdkDisplay* display = gdk_display_get_default();
        // The display check sits in the loop condition, so when there is no display the list comes
        // back empty.
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(describe(gdk_display_get_monitor(display, i)));
        return list;
    };
    // The table is handed over by move, so the handlers built above live only inside the
    // TableArea.
    return std::make_unique<TableArea>("window", std::move(commands));
}

}  // namespace velnor::fw
