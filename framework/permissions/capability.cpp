/*
 * Turns the capability JSON document into flat grants and per-area global scopes. For each
 * capability the header (identifier, window patterns, context) is read first, then each permission
 * is resolved against the area catalogues, then its global scopes are merged by area. Every string
 * inside a scope has "${SERVICE_ORIGIN}" replaced by the given origin. The first malformed entry
 * ends resolution with its error; nothing partial is returned.
 */
#include "framework/permissions/capability.h"

#include <algorithm>
#include <fmt/format.h>

#include "framework/permissions/catalogue.h"

namespace velnor::fw {

namespace {

std::string with_origin(std::string text, std::string_view origin) {
    static constexpr std::string_view placeholder = "${SERVICE_ORIGIN}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + origin.size()))
        text.replace(at, placeholder.size(), origin);
    return text;
}

// Rewrites strings at any depth of arrays and objects, object values only and never keys; numbers,
// booleans and null pass through.
Json substitute(const Json& value, std::string_view origin) {
    if (value.is_string()) return with_origin(value.get<std::string>(), origin);
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto& item : out) item = substitute(item, origin);
    return out;
}

// A missing "allow" or "deny" leaves that side empty; a present one that is not an array is an
// error.
std::expected<Scope, std::string> scope_of(const Json& object, std::string_view origin) {
    Scope scope;
    for (const char* list : {"allow", "deny"}) {
        if (!object.contains(list)) continue;
        const Json& entries = object.at(list);
        if (!entries.is_array()) return std::unexpected(fmt::format("capability: \"{}\" must be a list", list));
        auto& target = std::string_view(list) == "allow" ? scope.allow : scope.deny;
        for (const auto& entry : entries) target.push_back(substitute(entry, origin));
    }
    return scope;
}

// "window:allow-set-focus" names the command "set_focus" of "window".
std::expected<std::vector<std::string_view>, std::string> commands_of(const AreaCatalogue& area,
                                                                      std::string_view permission) {
    // "default" grants the area's default set, as views of the catalogue's static literals.
    if (permission == "default") return area.default_commands;
    if (!permission.starts_with("allow-"))
        return std::unexpected(fmt::format("capability: unknown permission {}:{}", area.area, permission));
    // "allow-write-file" drops its 6-character prefix and turns dashes into underscores, giving
    // "write_file", which must be in the area's full list, not only its defaults.
    std::string command(permission.substr(6));
    std::ranges::replace(command, '-', '_');
    auto it = std::ranges::find(area.commands, std::string_view(command));
    if (it == area.commands.end())
        return std::unexpected(fmt::format("capability: {} has no command {}", area.area, command));
    return std::vector<std::string_view>{*it};
}

struct CapabilityHeader {
    std::string identifier;
    std::vector<Glob> windows;
    bool local_only = true;
};

std::expected<CapabilityHeader, std::string> header_of(const Json& capability) {
    if (!capability.is_object() || !capability.value("identifier", Json()).is_string())
        return std::unexpected("capability: every capability needs an identifier");
    CapabilityHeader header{capability["identifier"].get<std::string>(), {}, true};
    // A missing "windows" iterates as empty and then fails the next check.
    for (const auto& window : capability.value("windows", Json::array())) {
        if (!window.is_string()) return std::unexpected("capability: window patterns are texts");
        header.windows.emplace_back(window.get<std::string>());
    }
    if (header.windows.empty()) return std::unexpected(fmt::format("capability {}: no window", header.identifier));
    // "local" confines the grants to the application's own pages; "remote" lifts that; anything
    // else is refused.
    std::string context = capability.value("context", std::string("local"));
    if (context != "local" && context != "remote")
        return std::unexpected(fmt::format("capability {}: unknown context {}", header.identifier, context));
    header.local_only = context == "local";
    return header;
}

std::expected<void, std::string> add_permission(ResolvedCapabilities& out, const CapabilityHeader& header,
                                                const Json& permission, std::string_view origin) {
    // A permission is a bare identifier string or an object with an identifier and optional
    // allow/deny lists.
    const Json& id = permission.is_object() ? permission.value("identifier", Json()) : permission;
    if (!id.is_string()) return std::unexpected("capability: a permission needs an identifier");
    std::string text = id.get<std::string>();
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::unexpected(fmt::format("capability: permission {} names no area", text));
    // The area is the text before the first colon, e.g. "fs" in "fs:allow-write-file".
    const AreaCatalogue* area = find_catalogue(std::string_view(text).substr(0, colon));
    if (!area) return std::unexpected(fmt::format("capability: unknown area in {}", text));
    auto commands = commands_of(*area, std::string_view(text).substr(colon + 1));
    if (!commands) return std::unexpected(commands.error());
    Scope command_scope;
    if (permission.is_object()) {
        auto scope = scope_of(permission, origin);
        if (!scope) return std::unexpected(scope.error());
        command_scope = std::move(*scope);
    }
    // One grant per command and window pattern, each with a copy of the scope: "dialog:default" in
    // a capability with two windows yields 3 × 2 = 6 grants.
    for (auto command : *commands)
        for (const auto& window : header.windows)
            out.grants.push_back(Grant{header.identifier, std::string(area->area), std::string(command), window,
                                       header.local_only, command_scope});
    return {};
}

std::expected<void, std::string> add_global_scopes(ResolvedCapabilities& out, const Json& scopes,
                                                   std::string_view origin) {
    if (!scopes.is_object()) return std::unexpected("capability: global scopes must be an object");
    for (const auto& [area, object] : scopes.items()) {
        if (!find_catalogue(area)) return std::unexpected(fmt::format("capability: unknown area {}", area));
        auto scope = scope_of(object, origin);
        if (!scope) return std::unexpected(scope.error());
        // A repeated area appends to the existing entry instead of adding a second pair, which
        // global_scope would never reach.
        auto it = std::ranges::find(out.global_scopes, area, &std::pair<std::string, Scope>::first);
        if (it == out.global_scopes.end()) {
            out.global_scopes.emplace_back(area, std::move(*scope));
        } else {
            std::ranges::move(scope->allow, std::back_inserter(it->second.allow));
            std::ranges::move(scope->deny, std::back_inserter(it->second.deny));
        }
    }
    return {};
}

}  // namespace

std::expected<ResolvedCapabilities, std::string> resolve_capabilities(std::string_view document,
                                                                      std::string_view service_origin) {
    // Parsed without exceptions: invalid JSON gives a discarded value, which is not an array and
    // so gets the same error.
    Json capabilities = Json::parse(document, nullptr, false);
    if (!capabilities.is_array()) return std::unexpected("capability: the document must be a list of capabilities");
    ResolvedCapabilities out;
    for (const auto& capability : capabilities) {
        auto header = header_of(capability);
        if (!header) return std::unexpected(header.error());
        // Permissions and global scopes are both optional per capability.
        for (const auto& permission : capability.value("permissions", Json::array())) {
            auto added = add_permission(out, *header, permission, service_origin);
            if (!added) return std::unexpected(added.error());
        }
        if (capability.contains("global_scopes")) {
            auto added = add_global_scopes(out, capability["global_scopes"], service_origin);
            if (!added) return std::unexpected(added.error());
        }
    }
    return out;
}

}  // namespace velnor::fw
