/*
 * Lists, per framework area, every command the page may name and the subset a "default" permission
 * grants. Each area is built by its own function into an AreaCatalogue of area name, full command
 * list and defaults. permission_catalogues builds them all once into a static vector, and
 * find_catalogue looks an area up by name in it. The names are string literals, so the views held
 * here stay valid for the program's life.
 */
#include "framework/permissions/catalogue.h"

#include <algorithm>

namespace velnor::fw {

namespace {

using Names = std::vector<std::string_view>;

// Takes the first list by value and appends the second, so the defaults can lead the full list
// without being written twice.
Names joined(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

AreaCatalogue app() {
    Names defaults{"version", "name", "identifier", "tauri_version", "bundle_type",
                   "register_listener", "remove_listener", "supports_multiple_windows"};
    // Full list first, defaults second: the four added commands are callable only through an
    // explicit allow-permission, not through "default".
    return {"app", joined(defaults, {"app_show", "app_hide", "default_window_icon", "set_app_theme"}), defaults};
}

AreaCatalogue event() {
    Names defaults{"listen", "unlisten", "emit", "emit_to"};
    // Where the full list is the defaults itself, "default" grants every command of the area.
    return {"event", defaults, defaults};
}

AreaCatalogue image() {
    Names defaults{"new", "from_bytes", "from_path", "rgba", "size"};
    return {"image", defaults, defaults};
}

AreaCatalogue menu() {
    Names defaults{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                   "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                   "set_text", "is_enabled", "set_enabled", "set_accelerator",
                   "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                   "set_checked", "set_icon"};
    return {"menu", defaults, defaults};
}

AreaCatalogue path() {
    Names defaults{"resolve_directory", "resolve", "normalize", "join",
                   "dirname", "extname", "basename", "is_absolute"};
    return {"path", defaults, defaults};
}

AreaCatalogue resources() {
    Names defaults{"close"};
    return {"resources", defaults, defaults};
}

AreaCatalogue tray() {
    Names defaults{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                   "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                   "set_icon_with_as_template", "set_show_menu_on_left_click"};
    return {"tray", defaults, defaults};
}

AreaCatalogue webview() {
    Names defaults{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
    // Only the queries and the devtools toggle are defaults; creating, closing, sizing, moving,
    // focusing and zooming webviews each need their own allow.
    return {"webview", joined(defaults, {"create_webview", "webview_close", "set_webview_size",
                                         "set_webview_position", "set_webview_focus", "set_webview_zoom"}),
            defaults};
}

AreaCatalogue window() {
    Names defaults{"get_all_windows", "scale_factor", "inner_position", "outer_position",
                   "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
                   "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
                   "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
                   "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
                   "theme", "is_always_on_top", "is_always_on_bottom", "is_skip_taskbar",
                   "internal_toggle_maximize"};
    // Commands that change the window need an explicit allow, while internal_toggle_maximize stays
    // among the defaults.
    Names others{"close", "hide", "show", "minimize", "set_focus", "destroy", "maximize",
                 "unmaximize", "toggle_maximize", "unminimize", "set_title", "set_size",
                 "set_min_size", "set_max_size", "set_position", "set_fullscreen", "set_resizable",
                 "set_decorations", "set_always_on_top", "set_skip_taskbar", "set_icon",
                 "start_dragging", "request_user_attention", "center"};
    return {"window", joined(defaults, others), defaults};
}

AreaCatalogue dialog() {
    Names defaults{"message", "save", "open"};
    return {"dialog", defaults, defaults};
}

AreaCatalogue fs() {
    Names defaults{"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                   "read_text_file_lines_next", "exists"};
    Names others{"write_file", "write_text_file", "remove", "rename", "copy_file", "stat", "lstat",
                 "truncate", "open", "create", "watch", "unwatch"};
    // Reading, listing, mkdir and exists are defaults; writing, removing, renaming, copying, stat,
    // truncating, watching and opening handles are not.
    return {"fs", joined(defaults, others), defaults};
}

AreaCatalogue http() {
    Names defaults{"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"};
    return {"http", defaults, defaults};
}

AreaCatalogue notification() {
    Names defaults{"is_permission_granted", "request_permission", "permission_state", "notify",
                   "show", "batch", "register_action_types", "register_listener", "get_pending",
                   "get_active", "remove_active", "cancel", "cancel_all", "create_channel",
                   "delete_channel", "list_channels"};
    return {"notification", defaults, defaults};
}

AreaCatalogue opener() {
    Names defaults{"open_url", "reveal_item_in_dir"};
    // open_path is kept out of the defaults while open_url and reveal_item_in_dir are in.
    return {"opener", joined(defaults, {"open_path"}), defaults};
}

AreaCatalogue shell() {
    Names defaults{"open"};
    // Only open is a default; running and controlling processes needs allow-execute, allow-spawn,
    // allow-kill or allow-stdin-write.
    return {"shell", joined(defaults, {"execute", "spawn", "kill", "stdin_write"}), defaults};
}

AreaCatalogue store() {
    Names defaults{"load", "get_store", "set", "get", "has", "delete", "clear", "reset",
                   "keys", "values", "entries", "length", "reload", "save"};
    return {"store", defaults, defaults};
}

AreaCatalogue credentials() {
    Names defaults{"get", "set", "delete"};
    return {"credentials", defaults, defaults};
}

}  // namespace

const std::vector<AreaCatalogue>& permission_catalogues() {
    // A function-local static: built on the first call, initialised once even if first reached
    // from several threads, and never rebuilt, so the pointers find_catalogue returns stay valid.
    static const std::vector<AreaCatalogue> catalogues{
        app(),    event(),  image(),        menu(),   path(),  resources(), tray(),
        webview(), window(), dialog(),      fs(),     http(),  notification(),
        opener(), shell(),  store(),        credentials()};
    return catalogues;
}

// Linear search by area name; nullptr for an unknown area, which the callers turn into an error.
const AreaCatalogue* find_catalogue(std::string_view area) {
    const auto& all = permission_catalogues();
    auto it = std::ranges::find(all, area, &AreaCatalogue::area);
    return it == all.end() ? nullptr : &*it;
}

}  // namespace velnor::fw
