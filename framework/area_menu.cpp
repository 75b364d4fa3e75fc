// plugin:menu: the application builds its menus natively; menus made by the
// page are refused with a reason.
#include "framework/table_area.h"

namespace velnor::fw {

PluginPtr make_menu_area() {
    auto unsupported = [](const char* what) -> Handler {
        return [what](AppCore&, const InvokeRequest&) -> InvokeResult {
            return fail(std::string("menus made by the page are not supported: ") + what);
        };
    };
    std::map<std::string, Handler> commands;
    for (const char* name : {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                             "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                             "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"})
        commands[name] = unsupported(name);
    return std::make_unique<TableArea>("menu", std::move(commands));
}

}  // namespace velnor::fw
