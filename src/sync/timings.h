#pragma once
// The engine's timings in one place. The defaults are the product's values;
// tests and the headless runner pass shorter ones through the state.
#include <chrono>

namespace velnor::sync {

struct Timings {
    // periodic pull: first pass after the start, then a pause after each pass
    std::chrono::milliseconds pull_first_wait{2000};
    std::chrono::milliseconds pull_interval{30000};
    // initial scan: pause before the walk
    std::chrono::milliseconds scan_delay{3000};
    // watch-and-push: quiet time after which the task checks its run
    std::chrono::milliseconds stop_check{1000};
    // a path the pull wrote is ignored by the watcher for this long
    std::chrono::milliseconds self_write_window{5000};
    // the watcher's debouncer
    std::chrono::milliseconds debounce_timeout{2000};
    // watch-and-push: first pause before a failed push is tried again; each
    // later pause is twice as long, at most pull_interval
    std::chrono::milliseconds push_retry_first{1000};
};

}  // namespace velnor::sync
