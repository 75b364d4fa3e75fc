#pragma once
// What each area publishes about its commands: every command it has and the
// ones in its default permission set. The catalogues are the platform's data;
// only the capability decides what the program grants.
#include <string_view>
#include <vector>

namespace velnor::fw {

struct AreaCatalogue {
    std::string_view area;
    std::vector<std::string_view> commands;          // every command of the area
    std::vector<std::string_view> default_commands;  // the area's "default" set
};

// Core areas, the seven plugins and the credential storage.
const std::vector<AreaCatalogue>& permission_catalogues();
const AreaCatalogue* find_catalogue(std::string_view area);

}  // namespace velnor::fw
