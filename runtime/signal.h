#pragma once
// A wake-up signal for one waiting task: sources bump it when something may
// have become ready; the waiter sleeps until it changes or a deadline passes.
// Read the generation before looking at the sources, so that no bump between
// the look and the sleep is lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velnor::runtime {

class Signal {
public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t generation() const;
    void notify();
    // Returns when the generation differs from `seen` or at `deadline`.
    void wait(std::uint64_t seen, std::optional<Clock::time_point> deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
};

}  // namespace velnor::runtime
