#pragma once
// The per-user folders the engine needs, from the environment:
// - data folder: $XDG_DATA_HOME (default $HOME/.local/share) joined with
//   `com.velnor.drive`; the caller creates it;
// - profile folder: $HOME.
// A folder that cannot be resolved (variable unset, empty or relative) is the
// error "unknown path". Nothing is created here.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::platform {

inline constexpr std::string_view kAppIdentifier = "com.velnor.drive";

std::expected<std::filesystem::path, std::string> profile_folder();
std::expected<std::filesystem::path, std::string> data_folder();
// The same folder for another application's identifier.
std::expected<std::filesystem::path, std::string> data_folder_of(std::string_view identifier);

}  // namespace velnor::platform
