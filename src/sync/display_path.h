/*
 * Passes raw bytes or a path's native name through base::repair_utf8 to get text for rows and
 * messages.
 */
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace velnor::sync {

inline std::string display_text(std::string_view bytes) { return base::repair_utf8(bytes); }
inline std::string display_path(const std::filesystem::path& path) { return base::repair_utf8(path.native()); }

}  // namespace velnor::sync
