#pragma once
// Resolution of the application's capability documents against the
// catalogues: every permission becomes one grant per command it names.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/permissions/authority.h"

namespace velnor::fw {

struct ResolvedCapabilities {
    std::vector<Grant> grants;
    std::vector<std::pair<std::string, Scope>> global_scopes;  // by area
};

std::expected<ResolvedCapabilities, std::string> resolve_capabilities(std::string_view document,
                                                                      std::string_view service_origin);

}  // namespace velnor::fw
