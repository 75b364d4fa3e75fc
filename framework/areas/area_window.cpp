// plugin:window: the properties and the show / hide / focus / close requests of
// a window, by label (the invoking window when none is given).
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "framework/areas/table_area.h"

namespace velnor::fw {

using WindowGetter = std::function<Json(Window&)>;
using WindowAction = std::expected<void, std::string> (Window::*)();

namespace {

// GTK offers no getter for the window manager's functions; what it asks the
// manager for is the type hint, and only ordinary windows get a minimize button.
bool minimizable(GtkWindow* window) { return gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL; }

// What the window manager holds for the window in _NET_WM_STATE, where a
// pager or the manager's own menu may change it behind GTK's back; nullopt
// when the window carries no such property (not shown, or no manager).
std::optional<bool> net_wm_state_has(GtkWindow* window, const char* state) {
    // Needs a realised and mapped window; otherwise the manager holds no state for it yet and the
    // caller falls back to GTK's own view.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // Reads up to 1024 long-sized entries of the ATOM-typed property without deleting it; a failed
    // read means the property is absent.
    if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                          0, 1024, FALSE, &type, &format, &length, &data))
        return std::nullopt;
    const GdkAtom wanted = gdk_atom_intern(state, FALSE);
    bool found = false;
    // GDK hands atom lists over as GdkAtom values.
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // length counts bytes, so it is divided by the size of a GdkAtom to get the number of entries;
    // a null data pointer yields no entries.
    for (gint i = 0; data && i < length / gint(sizeof(GdkAtom)); ++i) found |= atoms[i] == wanted;
    g_free(data);
    return found;
}

// GDK's cached window state. It is false before the window is realised, when there is no GdkWindow
// to ask.
bool state_flag(GtkWindow* window, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && (gdk_window_get_state(gdk) & flag);
}

// The manager's _NET_WM_STATE wins; GDK's own flag answers only when that property cannot be read.
bool kept_above(GtkWindow* window) {
    return net_wm_state_has(window, "_NET_WM_STATE_ABOVE").value_or(state_flag(window, GDK_WINDOW_STATE_ABOVE));
}

bool kept_below(GtkWindow* window) {
    return net_wm_state_has(window, "_NET_WM_STATE_BELOW").value_or(state_flag(window, GDK_WINDOW_STATE_BELOW));
}

// Before mapping, or without a manager, the answer is the hint GTK was given rather than what the
// manager did.
bool off_the_taskbar(GtkWindow* window) {
    return net_wm_state_has(window, "_NET_WM_STATE_SKIP_TASKBAR").value_or(gtk_window_get_skip_taskbar_hint(window));
}

// "dark" when the application asks for the dark variant or the theme itself is
// one ("Adwaita-dark", "Adwaita:dark"); "light" otherwise.
Json theme_of(GtkWidget* widget) {
    // The widget's own settings when there is a widget, otherwise the default screen's. Null only
    // when neither exists.
    GtkSettings* settings = widget ? gtk_widget_get_settings(widget) : gtk_settings_get_default();
    if (!settings) return Json(nullptr);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    // Lower-cased so "Adwaita-Dark" still ends in "-dark". For example "Adwaita:dark" gives
    // "dark", while "Adwaita" without the preference gives "light".
    std::ranges::transform(theme, theme.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool dark_theme = theme.ends_with("-dark") || theme.ends_with(":dark");
    return (prefer_dark || dark_theme) ? "dark" : "light";
}

// A null monitor gives null. "name" is the monitor's model, or empty text when GDK knows none.
Json describe(GdkMonitor* monitor) {
    if (!monitor) return Json(nullptr);
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? model : ""},
                {"size", {{"width", r.width}, {"height", r.height}}},
                {"position", {{"x", r.x}, {"y", r.y}}},
                {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// Falls back to the first monitor when no primary is set; a null display gives null.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    if (!display) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

}  // namespace

PluginPtr make_window_area() {
    // Resolves "label", defaulting to the invoking window, and fails with "window not found"
    // before the body runs.
    auto on_window = [](std::function<InvokeResult(Window&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string label = TRY(string_arg(r, "label", r.window_label));
            Window* window = c.window(label);
            if (!window) return fail("window not found: " + label);
            return body(*window);
        };
    };
    // Turns a Window member that may fail into a command: an error becomes a failure, success
    // answers null.
    auto action = [on_window](WindowAction act) {
        return on_window([act](Window& w) -> InvokeResult {
            if (auto done = (w.*act)(); !done) return fail(done.error());
            return Json(nullptr);
        });
    };
    // Wraps a read-only lookup; whatever JSON it returns is the command's answer.
    auto getter = [on_window](WindowGetter get) {
        return on_window([get](Window& w) -> InvokeResult { return get(w); });
    };
    // Shared JSON shapes: sizes as width/height, positions as x/y.
    auto size = [](Size s) { return Json{{"width", s.width}, {"height", s.height}}; };
    auto position = [](Position p) { return Json{{"x", p.x}, {"y", p.y}}; };

    // is_maximizable reports the same value as is_resizable, and is_minimizable reads the type
    // hint (see minimizable). The above, below and taskbar queries prefer the manager's
    // _NET_WM_STATE over GTK's view.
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
        {"is_closable", getter([](Window& w) { return Json(bool(gtk_window_get_deletable(w.gtk_window()))); })},
        {"is_maximizable", getter([](Window& w) { return Json(w.is_resizable()); })},
        {"is_minimizable", getter([](Window& w) { return Json(minimizable(w.gtk_window())); })},
        {"is_enabled", getter([](Window& w) { return Json(bool(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk_window())))); })},
        {"is_always_on_top", getter([](Window& w) { return Json(kept_above(w.gtk_window())); })},
        {"is_always_on_bottom", getter([](Window& w) { return Json(kept_below(w.gtk_window())); })},
        {"is_skip_taskbar", getter([](Window& w) { return Json(off_the_taskbar(w.gtk_window())); })},
        {"internal_toggle_maximize", on_window([](Window& w) -> InvokeResult {
             // Chooses the direction from the current state, so two calls in a row return the
             // window to where it was.
             auto done = w.is_maximized() ? w.unmaximize() : w.maximize();
             if (!done) return fail(done.error());
             return Json(nullptr);
         })},
        {"inner_size", getter([size](Window& w) { return size(w.inner_size()); })},
        {"outer_size", getter([size](Window& w) { return size(w.outer_size()); })},
        {"inner_position", getter([position](Window& w) { return position(w.inner_position()); })},
        {"outer_position", getter([position](Window& w) { return position(w.position()); })},
        {"scale_factor", getter([](Window& w) { return Json(w.scale_factor()); })},
        {"theme", getter([](Window& w) { return theme_of(GTK_WIDGET(w.gtk_window())); })},
    };
    // Labels in the order of c.windows.
    commands["get_all_windows"] = [](AppCore& c, const InvokeRequest&) -> InvokeResult {
        Json labels = Json::array();
        for (auto& w : c.windows) labels.push_back(w->label());
        return labels;
    };
    // The pointer's position in screen coordinates; (0, 0) when there is no display or seat.
    commands["cursor_position"] = [](AppCore&, const InvokeRequest&) -> InvokeResult {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return Json{{"x", x}, {"y", y}};
    };
    // Null when there is no display.
    commands["primary_monitor"] = [](AppCore&, const InvokeRequest&) -> InvokeResult {
        return describe(primary_monitor(gdk_display_get_default()));
    };
    // The monitor that holds most of the window (GDK's nearest one when it is
    // off every monitor); before the window is realised, the primary one.
    commands["current_monitor"] = on_window([](Window& w) -> InvokeResult {
        GtkWidget* widget = GTK_WIDGET(w.gtk_window());
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // Without a display there is no monitor to describe.
        if (!display) return Json(nullptr);
        return describe(gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(display));
    });
    commands["monitor_from_point"] = [](AppCore&, const InvokeRequest& r) -> InvokeResult {
        // Both must be JSON numbers; integers and fractions are both accepted and read as double.
        auto x = r.args.find("x");
        auto y = r.args.find("y");
        if (x == r.args.end() || !x->is_number() || y == r.args.end() || !y->is_number())
            return fail("invalid args for command `monitor_from_point`: x and y must be numbers");
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return Json(nullptr);
        // GDK's nearest monitor would answer for a point off every screen too.
        const double px = x->get<double>(), py = y->get<double>();
        // Monitor areas are half-open: a monitor at x 0 with width 1920 holds 1919.5 but not 1920,
        // which belongs to a monitor placed right of it.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            if (px >= area.x && px < area.x + area.width && py >= area.y && py < area.y + area.height)
                return describe(monitor);
        }
        // A point outside every monitor answers null rather than the nearest one.
        return Json(nullptr);
    };
    // An empty list when there is no display.
    commands["available_monitors"] = [](AppCore&, const InvokeRequest&) -> InvokeResult {
        Json list = Json::array();
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(describe(gdk_display_get_monitor(display, i)));
        return list;
    };
    return std::make_unique<TableArea>("window", std::move(commands));
}

}  // namespace velnor::fw
