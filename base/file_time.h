#pragma once
// A modification time as the sync state records it: whole seconds since
// 1970, never below 0 (a file dated before 1970 is recorded as 0).
#include <cstdint>

namespace velnor::base {

constexpr std::int64_t recorded_mtime(std::int64_t seconds) { return seconds < 0 ? 0 : seconds; }

}  // namespace velnor::base
