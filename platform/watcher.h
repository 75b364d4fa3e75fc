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
#include <chrono>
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

// System calls behind a seam, so tests can make them fail.
struct WatcherSystem {
    std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

class Watcher {
public:
    // Starts the watcher thread; fails when no inotify instance can be had.
    static std::expected<std::unique_ptr<Watcher>, std::string> create(WatchSink sink,
                                                                       WatcherSystem system = {});
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Stops watching and joins the watcher thread; no sink call after it returns.
    ~Watcher();

    // Watches `root` and every folder below it.
    std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

    class Impl;

private:
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::platform
