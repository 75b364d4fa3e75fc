/*
 * Keeps and consults the list of paths the engine itself just wrote, always under the list's cell
 * lock. The context forms read the window and the clock, then hand off to the list forms.
 * Recording prunes stale entries before it appends.
 */
#include "src/sync/self_writes.h"

#include "base/path_components.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace velnor::sync {
namespace {

// With a 5000 ms window, an age of 4999 ms is recent and one of 5000 ms is not. A negative age,
// meaning an entry dated after now, is not recent either.
bool is_recent(const SelfWrite& entry, SelfWriteClock::time_point now, std::chrono::milliseconds window) {
    const auto age = now - entry.at;
    return age >= SelfWriteClock::duration::zero() && age < window;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::path_components(a.native()) == base::path_components(b.native());
}

void record_self_write(const SyncContext& context, const std::filesystem::path& path,
                       std::optional<FileStamp> holds) {
    const auto window = context.timings.self_write_window;
    context.self_writes->with_lock([&](SelfWriteList& list) {
        record_self_write(list, path, SelfWriteClock::now(), window, holds);
    });
}

bool is_recent_self_write(const SyncContext& context, const std::filesystem::path& path) {
    // The clock and the file's stamp are read before the lock is taken, so no file-system call
    // runs under it.
    const auto now = SelfWriteClock::now();
    const auto current = file_stamp(path);
    const auto window = context.timings.self_write_window;
    return context.self_writes->with_lock(
        [&](const SelfWriteList& list) { return is_recent_self_write(list, path, now, window, current); });
}

void prune_self_writes(SelfWriteList& list, SelfWriteClock::time_point now, std::chrono::milliseconds window) {
    std::erase_if(list, [&](const SelfWrite& entry) { return !is_recent(entry, now, window); });
}

void record_self_write(SelfWriteList& list, const std::filesystem::path& path, SelfWriteClock::time_point now,
                       std::chrono::milliseconds window, std::optional<FileStamp> holds) {
    prune_self_writes(list, now, window);
    list.push_back({path, now, holds});
}

bool is_recent_self_write(const SelfWriteList& list, const std::filesystem::path& path,
                          SelfWriteClock::time_point now, std::chrono::milliseconds window,
                          const std::optional<FileStamp>& current) {
    const auto wanted = base::path_components(path.native());
    return std::ranges::any_of(list, [&](const SelfWrite& entry) {
        if (!is_recent(entry, now, window) || base::path_components(entry.path.native()) != wanted) return false;
        // An entry without a stamp hides every event. One with a stamp hides events only while the
        // file still has that stamp, so a file now gone (no current stamp) is not hidden.
        return !entry.holds || entry.holds == current;
    });
}

}  // namespace velnor::sync
