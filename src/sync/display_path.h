#pragma once
// Linux paths are bytes; what the page sees and the database stores is UTF-8
// with one U+FFFD for each maximal invalid subsequence.
#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::sync {

std::string display_text(std::string_view bytes);
std::string display_path(const std::filesystem::path& path);

}  // namespace velnor::sync
