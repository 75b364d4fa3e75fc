#pragma once
// Recursive file-system watcher on inotify(7).
//
// Watches a folder and every folder below it, following folders that are
// created or moved in later (their contents found at that moment are reported
// as created, so nothing that appeared before the new watch took hold is
// missed). Symbolic links below the root are never followed; the root itself
// is followed when it is a link. Events arrive on the watcher's own thread,
// in the order inotify gave them, with paths built from the root as it was
// given (a relative root gives relative paths).
//
// A rename inside the watched tree comes as one modify(name) event with the
// old and the new path; a move out of the tree is a remove, a move in a
// create. Queue overflows and the exhausted watch limit are reported through
// the error sink, never as events.
//
// A watch that falls short says so instead of failing whole:
// - a folder that the watch limit keeps out is listed by `unwatched` (what
//   lies below it is not watched either) and the rest goes on being watched;
//   `retry_unwatched` tries those folders again, once the limit allows;
// - after a queue overflow the watcher watches the whole tree again (folders
//   made while events were being lost are watched from then on, folders that
//   were moved are watched under their new names), then reports the overflow:
//   whatever changed before that report must be looked for by the caller;
// - a read that fails ends the thread: the error is reported and `alive` is
//   false from just before it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor::platform {

enum class EventKind { any, access, create, modify, remove, other };

// Finer kind of an event; informative only.
enum class EventDetail { none, data, metadata, name, close_write };

struct WatchEvent {
    EventKind kind = EventKind::any;
    EventDetail detail = EventDetail::none;
    std::vector<std::filesystem::path> paths;
    std::chrono::system_clock::time_point time;
};

inline constexpr const char* kQueueOverflowText = "inotify queue overflow";
inline constexpr const char* kWatchLimitText = "inotify watch limit reached";

struct WatchSink {
    std::function<void(WatchEvent)> event;
    std::function<void(std::string)> error;
};

class Watcher {
public:
    // Starts the watcher thread; fails when no inotify instance can be had.
    static std::expected<std::unique_ptr<Watcher>, std::string> create(WatchSink sink);
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Stops watching and joins the watcher thread; no sink call after it returns.
    ~Watcher();

    // Watches `root` and every folder below it. Fails only when `root`
    // cannot be watched for a reason other than the watch limit.
    std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

    // The folders the watch limit keeps out, none below another.
    std::vector<std::filesystem::path> unwatched() const;

    // Tries to watch the folders the limit kept out (and what lies below);
    // what is still kept out stays listed, what has gone is forgotten.
    std::vector<std::filesystem::path> retry_unwatched();

    // False once the watcher thread has ended on a failed read.
    bool alive() const;

    class Impl;

private:
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::platform
