#pragma once
// Path entries of a scope ({"path": GLOB}), matched against the canonical
// form of a local path, so that ".." and symlinks cannot step outside them.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/invoke/plugin.h"

namespace velnor::fw::plugins {

// The canonical form of an absolute path; a path that does not exist yet is
// resolved as far as it exists.
std::expected<std::filesystem::path, std::string> canonical_path(std::string_view path);

// True when an allow entry and no deny entry matches `canonical`.
bool path_admitted(const Scope& scope, const std::filesystem::path& canonical);

std::string path_refusal(std::string_view path);

}  // namespace velnor::fw::plugins
