/*
 * Turns a page-given path into canonical form and tests it against the scope's "path" globs;
 * callers canonicalise first and match second, so the glob sees the resolved location rather than
 * the text the page wrote.
 */
#include "framework/plugins/path_scope.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "framework/permissions/glob.h"

namespace velnor::fw::plugins {

std::expected<std::filesystem::path, std::string> canonical_path(std::string_view path) {
    std::filesystem::path given{std::string(path)};
    // Empty, NUL-carrying or relative input is refused before any filesystem call; a relative path
    // would otherwise resolve against the process's working directory.
    if (path.empty() || path.find('\0') != std::string_view::npos || !given.is_absolute())
        return std::unexpected(fmt::format("path must be absolute: {}", path));
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(given, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path, ec.message()));
    return canonical;
}

bool path_admitted(const Scope& scope, const std::filesystem::path& canonical) {
    const std::string text = canonical.string();
    auto matches = [&](const Json& entry) {
        return entry.is_object() && entry.contains("path") && entry["path"].is_string() &&
               Glob(entry["path"].get<std::string>(), '/').matches(text);
    };
    // Deny wins over allow, and a scope with no matching allow entry admits nothing.
    return !std::ranges::any_of(scope.deny, matches) && std::ranges::any_of(scope.allow, matches);
}

std::string path_refusal(std::string_view path) {
    return fmt::format("path not allowed on the configured scope: {}", path);
}

}  // namespace velnor::fw::plugins
