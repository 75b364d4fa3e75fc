#pragma once
// The permission authority: which window and which page may call which command
// of a framework area, and with which scopes. Built once at start from the
// published catalogues and the resolved capabilities; read-only afterwards, so
// it is safe to read from any thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke/plugin.h"
#include "framework/permissions/glob.h"

namespace velnor::fw {

struct ResolvedGrant {
    Scope command_scope;
    Scope global_scope;
};

// One command of one area made callable, as resolved from a capability.
struct Grant {
    std::string capability;   // identifier of the capability that grants it
    std::string area;         // core area or plugin, e.g. "http"
    std::string command;      // e.g. "fetch"
    Glob window_pattern;      // matched against the invoking window's label
    bool local_only = true;   // only the application's own embedded pages
    Scope command_scope;      // empty for grants without a scope reference
};

class PermissionAuthority {
public:
    PermissionAuthority() = default;
    PermissionAuthority(std::vector<Grant> grants, std::vector<std::pair<std::string, Scope>> global_scopes);

    // The check for one invocation of `plugin:AREA|COMMAND`. On refusal the
    // error is the text the page receives; nothing has run.
    std::expected<ResolvedGrant, std::string> check(std::string_view area, std::string_view command,
                                                    std::string_view window_label, bool local_origin) const;

    const std::vector<Grant>& grants() const { return grants_; }
    std::size_t grant_count() const { return grants_.size(); }
    std::size_t grant_count(std::string_view capability) const;
    // The area's global scope (empty when the capability sets none).
    Scope global_scope(std::string_view area) const;

private:
    std::vector<Grant> grants_;
    std::vector<std::pair<std::string, Scope>> global_scopes_;
};

// The framework's catalogues with the application's capability documents
// resolved against them; `service_origin` (scheme, host and port, no trailing
// slash) stands for "${SERVICE_ORIGIN}" in their scopes.
std::expected<PermissionAuthority, std::string> build_permission_authority(std::string_view capabilities_json,
                                                                           std::string_view service_origin);

}  // namespace velnor::fw
