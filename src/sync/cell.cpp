/*
 * Names the cell ranks for diagnostics and keeps, per thread, a bitmask of the ranks held;
 * take_rank aborts when the thread already holds that rank or a higher one, and release_rank
 * clears one bit.
 */
#include "src/sync/cell.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace velnor::sync {

std::string_view rank_name(CellRank rank) {
    switch (rank) {
    case CellRank::none: return "none";
    case CellRank::settings: return "settings";
    case CellRank::db: return "db";
    case CellRank::self_writes: return "self_writes";
    case CellRank::running: return "running";
    case CellRank::last_push_at: return "last_push_at";
    case CellRank::last_pull_at: return "last_pull_at";
    case CellRank::last_error: return "last_error";
    case CellRank::unconfirmed_uploads: return "unconfirmed_uploads";
    case CellRank::push_refusals: return "push_refusals";
    case CellRank::push_sender: return "push_sender";
    case CellRank::remote_folders: return "remote_folders";
    case CellRank::runs: return "runs";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

namespace detail {
namespace {

// One bit per rank this thread holds.
thread_local std::uint32_t held_ranks = 0;

}  // namespace

void take_rank(CellRank rank) {
    const auto bit = static_cast<unsigned>(rank);
    // Clearing the bits below rank leaves those at or above it; e.g. holding db (2) and running
    // (4), taking self_writes (3) gives 0b10100 & ~0b111 = 0b10000, so it aborts naming running
    // (bit_width 5 minus 1).
    const std::uint32_t at_or_above = held_ranks & ~((std::uint32_t{1} << bit) - 1);
    if (at_or_above != 0) {
        const auto highest = static_cast<CellRank>(std::bit_width(at_or_above) - 1);
        const std::string_view taken = rank_name(rank), holding = rank_name(highest);
        std::fprintf(stderr, "velnor: cell %.*s taken while holding cell %.*s (out of the state's order)\n",
                     static_cast<int>(taken.size()), taken.data(), static_cast<int>(holding.size()), holding.data());
        std::abort();
    }
    held_ranks |= std::uint32_t{1} << bit;
}

void release_rank(CellRank rank) { held_ranks &= ~(std::uint32_t{1} << static_cast<unsigned>(rank)); }

}  // namespace detail
}  // namespace velnor::sync
