/*
 * Resolves the user's folders from HOME and XDG_DATA_HOME. An unset, empty or relative value
 * counts as absent, and data_folder_of falls back from XDG_DATA_HOME to HOME.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <optional>

namespace velnor::platform {
namespace {

constexpr std::string_view kUnknownPath = "unknown path";

// Relative values are ignored, as the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> profile_folder() {
    if (auto home = absolute_from_env("HOME")) return *home;
    return std::unexpected(std::string(kUnknownPath));
}

std::expected<std::filesystem::path, std::string> data_folder_of(std::string_view identifier) {
    // XDG_DATA_HOME=/data gives /data/com.velnor.drive; a relative value such as data falls back
    // to $HOME/.local/share/com.velnor.drive.
    if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return *data_home / identifier;
    auto home = profile_folder();
    // Carries profile_folder's own error text.
    if (!home) return std::unexpected(home.error());
    return *home / ".local" / "share" / identifier;
}

std::expected<std::filesystem::path, std::string> data_folder() { return data_folder_of(kAppIdentifier); }

}  // namespace velnor::platform
