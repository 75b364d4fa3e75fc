#pragma once
// The engine's short memory of its own writes: the download records a local
// path just before it writes it, and the watcher ignores events for a path
// recorded less than five seconds earlier, so a pulled file is not pushed back.
//
// An entry may carry the stamp of what the download wrote (identity, size,
// modification time). Such an entry hides events only while the file still
// has that stamp: a save that lands after the download's write, even within
// the window, is a change of its own and must reach the service.
//
// The list keeps entries in recording order and may hold a path more than
// once. It only shrinks when a new entry is recorded; stale entries in between
// are kept but never count as recent. Times are wall-clock: an entry dated
// after "now" (the clock was set back) is not recent.
#include <chrono>
#include <filesystem>
#include <optional>

#include "src/sync/file_stamp.h"
#include "src/sync/state.h"

namespace velnor::sync {

using SelfWriteClock = std::chrono::system_clock;

// Equal as paths: compared component by component, so repeated separators, a
// trailing separator and "." components after the first do not matter; names
// are compared exactly, letter case included.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Locks `self_writes`, prunes it and appends (path, now, holds).
void record_self_write(const SyncContext& context, const std::filesystem::path& path,
                       std::optional<FileStamp> holds = std::nullopt);
// Reads the clock and the file's stamp, then walks the list under its lock;
// the list is not changed.
bool is_recent_self_write(const SyncContext& context, const std::filesystem::path& path);

// The same steps on a list the caller holds, with the time and window given.
// The window is the context's `timings.self_write_window` (5 s by default).
// `current` is the stamp the file has now (none: nothing there).
void prune_self_writes(SelfWriteList& list, SelfWriteClock::time_point now,
                       std::chrono::milliseconds window);
void record_self_write(SelfWriteList& list, const std::filesystem::path& path,
                       SelfWriteClock::time_point now, std::chrono::milliseconds window,
                       std::optional<FileStamp> holds = std::nullopt);
bool is_recent_self_write(const SelfWriteList& list, const std::filesystem::path& path,
                          SelfWriteClock::time_point now, std::chrono::milliseconds window,
                          const std::optional<FileStamp>& current = std::nullopt);

}  // namespace velnor::sync
