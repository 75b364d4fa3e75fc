#pragma once
// The opener's scope: URL entries {"url": GLOB} matched against the whole
// address ("*" crosses "/", the scheme compared in lower case), path entries
// through path_scope.h.
#include <expected>
#include <string>
#include <string_view>

#include "framework/invoke/plugin.h"

namespace velnor::fw::plugins {

// The address as it will be opened, or the refusal.
std::expected<std::string, std::string> admit_opener_url(const Scope& scope, std::string_view url);

}  // namespace velnor::fw::plugins
