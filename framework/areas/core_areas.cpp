/*
 * Builds the framework's built-in command areas, each made fresh by its own factory, into one list
 * in a fixed order.
 */
#include "framework/areas/table_area.h"

namespace velnor::fw {

std::vector<PluginPtr> make_core_areas() {
    std::vector<PluginPtr> areas;
    areas.push_back(make_app_area());
    areas.push_back(make_event_area());
    areas.push_back(make_window_area());
    areas.push_back(make_webview_area());
    areas.push_back(make_path_area());
    areas.push_back(make_image_area());
    areas.push_back(make_menu_area());
    areas.push_back(make_tray_area());
    areas.push_back(make_resources_area());
    return areas;
}

}  // namespace velnor::fw
