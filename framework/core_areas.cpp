// The framework's own areas that the page reaches as "plugin:AREA|NAME":
// app, event, window, webview, path, image, menu, tray and resources. Each is
// a table of commands; every command runs on the main thread and answers at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>

#include "framework/app_core.h"

namespace velnor::fw {

namespace {

using Handler = std::function<InvokeResult(AppCore&, const InvokeRequest&)>;

// Runs one area's commands. The page's command name is looked up in a map fixed at construction,
// and the matching handler gets the host as AppCore together with the request. Its result, or its
// error, goes straight back through the reply.
class TableArea final : public Plugin {
public:
    // The name is the AREA part of "plugin:AREA|NAME", and each key of commands is a NAME.
    TableArea(std::string name, std::map<std::string, Handler> commands)
        : name_(std::move(name)), commands_(std::move(commands)) {}
    // The view points into name_, so it stays valid only while this area exists.
    std::string_view name() const override { return name_; }

    // Calls reply exactly once and before returning, whether or not the command is found, so no
    // call is left waiting.
    void invoke(PluginHost& host, InvokeRequest request, Reply reply) override {
        auto it = commands_.find(request.command);
        // An unknown command becomes an error naming the full "plugin:AREA|NAME" the page asked
        // for, and no handler runs.
        if (it == commands_.end()) {
            reply(std::unexpected(Json("Command plugin:" + name_ + "|" + request.command + " not found")));
            return;
        }
        // The static_cast assumes the host is an AppCore. Handlers answer synchronously, so the
        // reply gets their finished result.
        reply(it->second(static_cast<AppCore&>(host), request));
    }

private:
    // Owned copy of the area's name, which name() returns a view into.
    std::string name_;
    // Ordered by command name; each handler must accept any request for that name.
    std::map<std::string, Handler> commands_;
};

// Wraps the text as a JSON string so the page receives it as the error value.
InvokeResult fail(std::string text) { return std::unexpected(Json(std::move(text))); }

// Gives fallback when the key is missing or its value is not a JSON string. A number therefore
// reads as the fallback, not as its text.
std::string string_arg(const InvokeRequest& r, const char* key, std::string fallback = {}) {
    auto it = r.args.find(key);
    return it != r.args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// ---- app -----------------------------------------------------------------

PluginPtr app_area() {
    // Name, version and identifier come from the core. The other commands give fixed answers,
    // except register_listener, which hands out the next id.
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

// ---- event ---------------------------------------------------------------

// The page keeps its own listeners; the native side only hands out ids.
PluginPtr event_area() {
    // Listeners live in the page, so unlisten has nothing to undo here.
    return std::make_unique<TableArea>("event", std::map<std::string, Handler>{
        {"listen", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // A missing, non-string or empty event name all read as "" and are refused.
             if (string_arg(r, "event").empty()) return fail("invalid args `event` for command `listen`");
             // Uses the same counter as app's register_listener, so ids from both commands never
             // collide while the counter only grows.
             return ++c.next_listener_id;
         }},
        {"unlisten", [](AppCore&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); }},
        {"emit", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // The same empty-name check as listen runs before anything is emitted.
             std::string event = string_arg(r, "event");
             if (event.empty()) return fail("invalid args `event` for command `emit`");
             // A missing payload is sent as JSON null.
             c.emit(event, r.args.value("payload", Json(nullptr)));
             return Json(nullptr);
         }},
        {"emit_to", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string event = string_arg(r, "event");
             if (event.empty()) return fail("invalid args `event` for command `emit_to`");
             // The target may be a bare label string or an object with a "label" field.
             Json target = r.args.value("target", Json(nullptr));
             // Any other target, or an object without a string label, gives the empty label "",
             // which is passed to emit_to unchanged.
             std::string label = target.is_string() ? target.get<std::string>()
                                 : target.is_object() ? target.value("label", std::string()) : std::string();
             c.emit_to(label, event, r.args.value("payload", Json(nullptr)));
             return Json(nullptr);
         }},
    });
}

// ---- window --------------------------------------------------------------

using WindowGetter = std::function<Json(Window&)>;
using WindowAction = std::expected<void, std::string> (Window::*)();

// Most commands act on one window. They are built by wrapping small bodies in on_window, then in
// action for state changes or getter for queries.
PluginPtr window_area() {
    // Turns a body on a Window into a handler that first finds the window.
    auto on_window = [](std::function<InvokeResult(Window&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            // A string "label" argument picks the window; otherwise the window that sent the
            // request is used.
            std::string label = string_arg(r, "label", r.window_label);
            Window* window = c.window(label);
            // An unknown label is an error naming it, and the body never runs.
            if (!window) return fail("window not found: " + label);
            return body(*window);
        };
    };
    // Takes a pointer to a Window member that returns expected<void, string>. Its error text is
    // passed on and success answers null.
    auto action = [on_window](WindowAction act) {
        return on_window([act](Window& w) -> InvokeResult {
            if (auto done = (w.*act)(); !done) return fail(done.error());
            return Json(nullptr);
        });
    };
    // Wraps a query whose JSON value is the answer and cannot fail once the window is found.
    auto getter = [on_window](WindowGetter get) {
        return on_window([get](Window& w) -> InvokeResult { return get(w); });
    };
    // Shared shapes for sizes ({width, height}) and positions ({x, y}).
    auto size = [](Size s) { return Json{{"width", s.width}, {"height", s.height}}; };
    auto position = [](Position p) { return Json{{"x", p.x}, {"y", p.y}}; };

    // Some getters give fixed answers and ignore the window: closable, minimizable and enabled are
    // true, always-on-top and always-on-bottom false, theme "light". is_maximizable mirrors
    // is_resizable, and both position commands read the same w.position().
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
             // Reads the current state first, so a maximized window is unmaximized and any other
             // is maximized.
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
    // Labels come in the order of c.windows, and the answer is an empty array when there are none.
    commands["get_all_windows"] = [](AppCore& c, const InvokeRequest&) -> InvokeResult {
        Json labels = Json::array();
        for (auto& w : c.windows) labels.push_back(w->label());
        return labels;
    };
    // Answers {0, 0} when there is no default display or seat, because x and y start at zero and
    // are only written by gdk_device_get_position.
    commands["cursor_position"] = [](AppCore&, const InvokeRequest&) -> InvokeResult {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return Json{{"x", x}, {"y", y}};
    };
    // Turns a monitor into the JSON the page expects. A monitor without a model name gets "" as
    // its name.
    auto describe = [](GdkMonitor* monitor) -> Json {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        const char* model = gdk_monitor_get_model(monitor);
        return Json{{"name", model ? model : ""},
                    {"size", {{"width", r.width}, {"height", r.height}}},
                    {"position", {{"x", r.x}, {"y", r.y}}},
                    {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
    };
    // All three names share one handler and give the same answer: the primary monitor, else
    // monitor 0, else null. The arguments are not read.
    for (const char* name : {"primary_monitor", "current_monitor", "monitor_from_point"}) {
        commands[name] = [describe](AppCore&, const InvokeRequest&) -> InvokeResult {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            // Without a primary monitor, falls back to the first one the display lists.
            if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
            return monitor ? describe(monitor) : Json(nullptr);
        };
    }
    // Lists every monitor in the display's order; with no display the array stays empty.
    commands["available_monitors"] = [describe](AppCore&, const InvokeRequest&) -> InvokeResult {
        Json list = Json::array();
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(describe(gdk_display_get_monitor(display, i)));
        return list;
    };
    return std::make_unique<TableArea>("window", std::move(commands));
}

// ---- webview -------------------------------------------------------------

PluginPtr webview_area() {
    // Each window holds one web view, so a webview's label is its window's label; the error text
    // says webview.
    auto on_view = [](std::function<InvokeResult(Window&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            std::string label = string_arg(r, "label", r.window_label);
            Window* window = c.window(label);
            if (!window) return fail("webview not found: " + label);
            return body(*window);
        };
    };
    return std::make_unique<TableArea>("webview", std::map<std::string, Handler>{
        {"get_all_webviews", [](AppCore& c, const InvokeRequest&) -> InvokeResult {
             Json list = Json::array();
             // label and windowLabel are the same string for each entry.
             for (auto& w : c.windows) list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
             return list;
         }},
        {"webview_position", on_view([](Window&) -> InvokeResult { return Json{{"x", 0}, {"y", 0}}; })},
        {"webview_size", on_view([](Window& w) -> InvokeResult {
             Size s = w.inner_size();
             return Json{{"width", s.width}, {"height", s.height}};
         })},
        {"internal_toggle_devtools", on_view([](Window& w) -> InvokeResult {
             // Toggles the web view's inspector: a present inspector view counts as open and is
             // closed, otherwise the inspector is shown.
             WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.web_view());
             if (webkit_web_inspector_get_web_view(inspector))
                 webkit_web_inspector_close(inspector);
             else
                 webkit_web_inspector_show(inspector);
             return Json(nullptr);
         })},
    });
}

// ---- path ----------------------------------------------------------------

PluginPtr path_area() {
    namespace fs = std::filesystem;
    // A missing or non-string "path" argument becomes an empty path.
    auto path_of = [](const InvokeRequest& r) { return fs::path(string_arg(r, "path")); };
    return std::make_unique<TableArea>("path", std::map<std::string, Handler>{
        {"resolve_directory", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // Directory numbers follow the page bindings' BaseDirectory enum.
             int which = r.args.value("directory", 0);
             // Missing "directory" reads as 0, which matches no case and fails. Cases 4 and 5 give
             // the same directory.
             fs::path base;
             switch (which) {
                 // The GNU ?: turns a null special directory into "", which the check after the
                 // switch refuses.
                 case 1: base = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC) ?: ""; break;
                 case 2: base = g_get_user_cache_dir(); break;
                 case 3: base = g_get_user_config_dir(); break;
                 case 4: base = g_get_user_data_dir(); break;
                 case 5: base = g_get_user_data_dir(); break;
                 case 6: base = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP) ?: ""; break;
                 case 7: base = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) ?: ""; break;
                 case 8: base = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ?: ""; break;
                 case 11: base = g_get_home_dir(); break;
                 case 13: base = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES) ?: ""; break;
                 case 17: base = g_get_tmp_dir(); break;
                 case 18: base = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS) ?: ""; break;
                 // Cases 20 to 23 join the app's identifier onto a base directory. For example,
                 // directory 21 with path "settings.json" answers <user config
                 // dir>/<identifier>/settings.json.
                 case 20: base = c.app_data_dir().parent_path() / c.identifier(); break;
                 case 21: base = fs::path(g_get_user_config_dir()) / c.identifier(); break;
                 case 22: base = fs::path(g_get_user_data_dir()) / c.identifier(); break;
                 case 23: base = fs::path(g_get_user_cache_dir()) / c.identifier(); break;
                 default: return fail("unknown path");
             }
             // Catches special directories the system does not define, as well as any other empty
             // base.
             if (base.empty()) return fail("unknown path");
             std::string sub = string_arg(r, "path");
             // An empty sub keeps base as it is: base / "" would add a trailing separator.
             return (sub.empty() ? base : base / sub).string();
         }},
        {"resolve", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Starts at the process's current directory. An absolute element replaces everything
             // before it, because that is how /= works.
             fs::path out = fs::current_path();
             // Non-string elements are skipped. Example: with the current directory /home/u, ["a",
             // "../b"] gives /home/u/b after normalizing.
             for (const auto& p : r.args.value("paths", Json::array()))
                 if (p.is_string()) out /= p.get<std::string>();
             // lexically_normal folds "." and ".." on the text alone, without touching the
             // filesystem.
             return out.lexically_normal().string();
         }},
        {"normalize", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             return path_of(r).lexically_normal().string();
         }},
        {"join", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Like resolve but with no starting directory: ["a", "b/../c"] gives "a/c", and an
             // empty list gives "".
             fs::path out;
             for (const auto& p : r.args.value("paths", Json::array()))
                 if (p.is_string()) out /= p.get<std::string>();
             return out.lexically_normal().string();
         }},
        {"dirname", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // "/a/b" gives "/a"; a bare "b" gives "".
             return path_of(r).parent_path().string();
         }},
        {"extname", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // extension() keeps the leading dot and looks only at the last one: "a.tar.gz" gives
             // ".gz".
             std::string ext = path_of(r).extension().string();
             // A name such as ".bashrc" has an empty extension for std::filesystem, so it is
             // refused here too.
             if (ext.empty()) return fail("the path has no extension");
             // Drops the dot, so the page gets "gz".
             return ext.substr(1);
         }},
        {"basename", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             std::string name = path_of(r).filename().string();
             std::string ext = string_arg(r, "ext");
             // The suffix is removed only if the name ends with it: "report.txt" with ext ".txt"
             // gives "report", while ext ".md" leaves it whole.
             if (!ext.empty() && name.ends_with(ext)) name.resize(name.size() - ext.size());
             return name;
         }},
        {"is_absolute", [path_of](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Answered as a JSON boolean.
             return path_of(r).is_absolute();
         }},
    });
}

// ---- image, menu, tray, resources ----------------------------------------

// Images and menus made by the page live in the page's resource table; the
// application itself makes none of them, so the table holds their data only.
struct PageResources {
    // Holds each image's JSON as the page sent it. Keys come from next.
    std::map<uint64_t, Json> entries;
    // Incremented before use, so the first rid is 1 and 0 is never a rid.
    uint64_t next = 0;
};

// One table for the process, created on first call. Several areas share it: image adds and reads,
// resources erases.
PageResources& page_resources() {
    static PageResources resources;  // main thread only
    return resources;
}

PluginPtr image_area() {
    // Stores the value under a fresh rid and answers that rid.
    auto add = [](Json value) -> InvokeResult {
        auto& res = page_resources();
        res.entries[++res.next] = std::move(value);
        return res.next;
    };
    // A missing rid reads as 0 and so is never found. An entry without a "width" key is not
    // counted as an image.
    auto lookup = [](const InvokeRequest& r) -> std::optional<Json> {
        auto& res = page_resources();
        auto it = res.entries.find(r.args.value("rid", uint64_t{0}));
        if (it == res.entries.end() || !it->second.contains("width")) return std::nullopt;
        return it->second;
    };
    return std::make_unique<TableArea>("image", std::map<std::string, Handler>{
        {"new", [add](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Width and height default to 0 and rgba to an empty array; all three are stored as
             // given.
             return add({{"width", r.args.value("width", 0)}, {"height", r.args.value("height", 0)},
                         {"rgba", r.args.value("rgba", Json::array())}});
         }},
        {"from_bytes", [](AppCore&, const InvokeRequest&) -> InvokeResult {
             // Both decoding commands always fail with a fixed message.
             return fail("image decoding from bytes is not supported");
         }},
        {"from_path", [](AppCore&, const InvokeRequest&) -> InvokeResult {
             return fail("image decoding from a path is not supported");
         }},
        {"rgba", [lookup](AppCore&, const InvokeRequest& r) -> InvokeResult {
             auto image = lookup(r);
             if (!image) return fail("image not found");
             // Answers the stored rgba value unchanged.
             return (*image)["rgba"];
         }},
        {"size", [lookup](AppCore&, const InvokeRequest& r) -> InvokeResult {
             auto image = lookup(r);
             if (!image) return fail("image not found");
             // Answers only the two dimensions, without copying the pixels.
             return Json{{"width", (*image)["width"]}, {"height", (*image)["height"]}};
         }},
    });
}

// Every menu command is registered so the page gets an error that names it, rather than "not
// found".
PluginPtr menu_area() {
    auto unsupported = [](const char* what) -> Handler {
        // Capturing the const char* is enough: each name is a string literal, which lasts for the
        // whole program.
        return [what](AppCore&, const InvokeRequest&) -> InvokeResult {
            return fail(std::string("menus made by the page are not supported: ") + what);
        };
    };
    // Filled from the list below, one entry per command name.
    std::map<std::string, Handler> commands;
    for (const char* name : {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                             "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                             "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"})
        commands[name] = unsupported(name);
    return std::make_unique<TableArea>("menu", std::move(commands));
}

// Tray commands find a tray by id and then run a body on it; four setters accept a found tray and
// do nothing.
PluginPtr tray_area() {
    auto with_tray = [](std::function<InvokeResult(TrayIcon&, const InvokeRequest&)> body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            // A string "rid" argument is used as the tray id; otherwise the "id" argument is.
            std::string id = r.args.value("rid", Json(nullptr)).is_string() ? string_arg(r, "rid") : string_arg(r, "id");
            TrayIcon* tray = find_tray_icon(c.handle(), id);
            // An unknown id is an error naming it, so even the no-op setters fail for a missing
            // tray.
            if (!tray) return fail("tray icon not found: " + id);
            return body(*tray, r);
        };
    };
    // Turns a tray call's expected<void, string> into a null answer or an error with its text.
    auto result = [](std::expected<void, std::string> done) -> InvokeResult {
        if (!done) return fail(done.error());
        return Json(nullptr);
    };
    return std::make_unique<TableArea>("tray", std::map<std::string, Handler>{
        {"new", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Json options = r.args.value("options", Json::object());
             // With no id option the id is "tray-" plus one more than the current count. Two
             // existing trays give "tray-3".
             std::string id = options.value("id", "tray-" + std::to_string(c.trays.size() + 1));
             TrayIconBuilder builder(id);
             // A tooltip is set only when it is a string; any other value is ignored.
             if (options.contains("tooltip") && options["tooltip"].is_string()) builder.tooltip(options["tooltip"]);
             // The icon is always the default window icon, whatever the options say.
             builder.icon(c.context.default_window_icon);
             auto tray = builder.build(c.handle());
             if (!tray) return fail(tray.error());
             // Answers [id, id], so the page's rid for a tray is its id string. resources close
             // relies on this to tell trays from images.
             return Json::array({id, id});
         }},
        {"get_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string id = string_arg(r, "id");
             // Answers the id back when the tray exists, otherwise null.
             return find_tray_icon(c.handle(), id) ? Json(id) : Json(nullptr);
         }},
        {"remove_by_id", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // The id comes from "id" only, not "rid".
             return remove_tray_icon(c.handle(), string_arg(r, "id"));
         }},
        {"set_icon", with_tray([result](TrayIcon& t, const InvokeRequest&) { return result(t.set_icon(std::nullopt)); })},
        {"set_menu", with_tray([result](TrayIcon& t, const InvokeRequest&) { return result(t.set_menu(std::nullopt)); })},
        {"set_tooltip", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             // A missing tooltip or title is sent as "".
             return result(t.set_tooltip(string_arg(r, "tooltip")));
         })},
        {"set_title", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             return result(t.set_title(string_arg(r, "title")));
         })},
        {"set_visible", with_tray([result](TrayIcon& t, const InvokeRequest& r) {
             // A missing "visible" argument shows the tray.
             return result(t.set_visible(r.args.value("visible", true)));
         })},
        {"set_temp_dir_path", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_icon_as_template", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_icon_with_as_template", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
        {"set_show_menu_on_left_click", with_tray([](TrayIcon&, const InvokeRequest&) -> InvokeResult { return Json(nullptr); })},
    });
}

// Closes one resource by the type of its rid.
PluginPtr resources_area() {
    return std::make_unique<TableArea>("resources", std::map<std::string, Handler>{
        {"close", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // A missing rid is null, which matches neither branch below.
             Json rid = r.args.value("rid", Json(nullptr));
             // Number rids are images in the page table. Erasing an absent rid does nothing.
             if (rid.is_number_unsigned()) page_resources().entries.erase(rid.get<uint64_t>());
             else if (rid.is_string()) remove_tray_icon(c.handle(), rid.get<std::string>());
             // Always answers null, whether or not anything was found or removed.
             return Json(nullptr);
         }},
    });
}

}  // namespace

// Builds the nine areas once, in a fixed order; each owns its command table.
std::vector<PluginPtr> make_core_areas() {
    std::vector<PluginPtr> areas;
    areas.push_back(app_area());
    areas.push_back(event_area());
    areas.push_back(window_area());
    areas.push_back(webview_area());
    areas.push_back(path_area());
    areas.push_back(image_area());
    areas.push_back(menu_area());
    areas.push_back(tray_area());
    areas.push_back(resources_area());
    return areas;
}

}  // namespace velnor::fw
