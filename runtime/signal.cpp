/*
 * Implements the generation counter: notify bumps it under the mutex and wakes every sleeper,
 * while wait sleeps until the count differs from the caller's snapshot or the optional deadline
 * passes.
 */
#include "runtime/signal.h"

namespace velnor::runtime {

std::uint64_t Signal::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void Signal::notify() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

void Signal::wait(std::uint64_t seen, std::optional<Clock::time_point> deadline) const {
    std::unique_lock lock(mutex_);
    auto changed = [&] { return generation_ != seen; };
    if (deadline) {
        changed_.wait_until(lock, *deadline, changed);
    } else {
        changed_.wait(lock, changed);
    }
}

}  // namespace velnor::runtime
