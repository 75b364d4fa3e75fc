#pragma once
// The engine's short memory of its own writes: the download records a local
// path just before it writes it, and the watcher ignores events for a path
// recorded less than five seconds earlier, so a pulled file is not pushed back.
//
// The list keeps entries in recording order and may hold a path more than
// once. It only shrinks when a new entry is recorded; stale entries in between
// are kept but never count as recent. Times are wall-clock: an entry dated
// after "now" (the clock was set back) is not recent.
#include <chrono>
#include <filesystem>
#include <vector>

namespace velnor::sync {

struct SyncContext;

using SelfWriteClock = std::chrono::system_clock;

struct SelfWrite {
    std::filesystem::path path;
    SelfWriteClock::time_point at;
};

using SelfWriteList = std::vector<SelfWrite>;

inline constexpr std::chrono::seconds self_write_window{5};

// Equal as paths: compared component by component, so repeated separators, a
// trailing separator and "." components after the first do not matter; names
// are compared exactly, letter case included.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes every entry that is not recent at `now`, keeping the order of the rest.
// The caller holds the list's lock.
void prune_self_writes(SelfWriteList& list, SelfWriteClock::time_point now);

// The list-level steps, with the time given; the context forms read the clock.
void record_self_write(SelfWriteList& list, const std::filesystem::path& path,
                       SelfWriteClock::time_point now);
bool is_recent_self_write(const SelfWriteList& list, const std::filesystem::path& path,
                          SelfWriteClock::time_point now);

}  // namespace velnor::sync
