#pragma once
// Debouncer over the recursive watcher: collects events per path and hands
// them on once the path has been quiet for the timeout, checked at every tick.
// One delivery is one batch: every event of every path that became quiet by
// that tick, in the order they happened. Watcher errors are handed on at the
// next tick as a list of their own.
//
// Merging, per path, of what is still waiting:
//   - a repeated create, and a modify or access after a create, add nothing;
//   - a modify of the same detail (data, metadata) as one waiting adds nothing;
//   - an access adds nothing to a path that already waits with anything;
//   - a remove drops the modifies and accesses waiting before it; a remove
//     after a create waiting since the last remove cancels both (the entry
//     came and went within the timeout);
//   - a rename of a path that waits with a create turns into a create of the
//     new path; any other rename is one event with both paths, kept under the
//     new path.
// The handler runs on the debouncer's own thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/watcher.h"

namespace velnor::platform {

struct DebounceTimings {
    std::chrono::milliseconds timeout{2000};
    // None: a quarter of the timeout.
    std::optional<std::chrono::milliseconds> tick;
};

using DebouncedBatch = std::vector<WatchEvent>;
using WatchErrors = std::vector<std::string>;
using DebounceResult = std::expected<DebouncedBatch, WatchErrors>;
using DebounceHandler = std::function<void(DebounceResult)>;

class Debouncer {
public:
    static std::expected<std::unique_ptr<Debouncer>, std::string> create(DebounceTimings timings,
                                                                         DebounceHandler handler);
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;
    // Stops the watcher, then the debouncer's thread; events still waiting
    // are dropped and the handler is not called again.
    ~Debouncer();

    std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

    // The watcher's own (watcher.h).
    std::vector<std::filesystem::path> unwatched() const;
    std::vector<std::filesystem::path> retry_unwatched();
    bool alive() const;

    class State;

private:
    Debouncer(std::shared_ptr<State> state, std::unique_ptr<Watcher> watcher);
    std::shared_ptr<State> state_;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace velnor::platform
