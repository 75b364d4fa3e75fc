#pragma once
// The bytes of the simulation's contents: each begins with its seed and id,
// so that no two contents of a run are equal and a file found anywhere names
// the write it came from; the rest is random bytes (NULs and invalid UTF-8
// included). Contents are known by their SHA-256.
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/sync_sim/schedule.h"

namespace velnor::sim {

std::string content_bytes(std::uint64_t seed, const ContentRef& content);
std::string content_hash(std::string_view bytes);

}  // namespace velnor::sim
