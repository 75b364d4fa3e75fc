#pragma once
// The run time's per-thread fast random source.
#include <cstddef>

namespace velnor::runtime {

// A uniformly drawn index in [0, bound); bound must be at least 1.
std::size_t random_index(std::size_t bound);

}  // namespace velnor::runtime
