/*
 * Answers each invocation's permission check by scanning the resolved grants in order. The command
 * must exist in its area's catalogue. After that, the first grant matching area, command, window
 * pattern and origin wins, carrying its own scope and the area's global scope. A refusal names the
 * furthest condition any grant met.
 */
#include "framework/permissions/authority.h"

#include <algorithm>
#include <fmt/format.h>

#include "framework/permissions/capability.h"
#include "framework/permissions/catalogue.h"

namespace velnor::fw {

PermissionAuthority::PermissionAuthority(std::vector<Grant> grants,
                                         std::vector<std::pair<std::string, Scope>> global_scopes)
    : grants_(std::move(grants)), global_scopes_(std::move(global_scopes)) {}

std::expected<ResolvedGrant, std::string> PermissionAuthority::check(std::string_view area, std::string_view command,
                                                                     std::string_view window_label,
                                                                     bool local_origin) const {
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("plugin:{}|{} not allowed: {}", area, command, why));
    };
    const AreaCatalogue* catalogue = find_catalogue(area);
    if (!catalogue || std::ranges::find(catalogue->commands, command) == catalogue->commands.end())
        return refuse("no such command");

    // The flags choose the refusal: a grant for window "main" with a call from "settings" sets
    // only the first, giving "not granted to window".
    bool granted_anywhere = false;
    bool granted_to_window = false;
    for (const Grant& grant : grants_) {
        if (grant.area != area || grant.command != command) continue;
        granted_anywhere = true;
        if (!grant.window_pattern.matches(window_label)) continue;
        granted_to_window = true;
        if (grant.local_only && !local_origin) continue;
        // Scopes are copied out; the authority itself is never changed.
        return ResolvedGrant{grant.command_scope, global_scope(area)};
    }
    if (!granted_anywhere) return refuse("no permission grants this command");
    if (!granted_to_window) return refuse(fmt::format("not granted to window \"{}\"", window_label));
    return refuse("not granted to a remote page");
}

std::size_t PermissionAuthority::grant_count(std::string_view capability) const {
    // Counts grants by capability identifier; one permission adds a grant per command per window
    // pattern.
    return std::ranges::count(grants_, capability, &Grant::capability);
}

Scope PermissionAuthority::global_scope(std::string_view area) const {
    // Only the area's first entry is read; resolution merges repeats into one.
    auto it = std::ranges::find(global_scopes_, area, &std::pair<std::string, Scope>::first);
    return it == global_scopes_.end() ? Scope{} : it->second;
}

std::expected<PermissionAuthority, std::string> build_permission_authority(std::string_view capabilities_json,
                                                                           std::string_view service_origin) {
    auto resolved = resolve_capabilities(capabilities_json, service_origin);
    if (!resolved) return std::unexpected("permission authority: " + resolved.error());
    return PermissionAuthority(std::move(resolved->grants), std::move(resolved->global_scopes));
}

}  // namespace velnor::fw
