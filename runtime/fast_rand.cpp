/*
 * Draws a uniform index from a per-thread minstd engine, seeded once per thread from
 * std::random_device.
 */
#include "runtime/fast_rand.h"

#include <random>

namespace velnor::runtime {

std::size_t random_index(std::size_t bound) {
    thread_local std::minstd_rand engine(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine);
}

}  // namespace velnor::runtime
