// plugin:resources: closing a resource id of the page.
#include "framework/areas/page_menu.h"
#include "framework/areas/table_area.h"

namespace velnor::fw {

PluginPtr make_resources_area() {
    return std::make_unique<TableArea>("resources", std::map<std::string, Handler>{
        {"close", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Json rid = r.args.value("rid", Json(nullptr));
             if (rid.is_number_unsigned()) {
                 // A closed menu still shows where it was set; it is only no longer the page's to change.
                 page_resources().entries.erase(rid.get<uint64_t>());
                 page_menus().nodes.erase(rid.get<uint64_t>());
             }
             else if (rid.is_string()) remove_page_tray(c, rid.get<std::string>());
             return Json(nullptr);
         }},
    });
}

}  // namespace velnor::fw
