#pragma once
// The time that tasks wait on. The engine reads every timing of its own
// (pauses, checks, retries, looks again) through one `Clock` it is given:
// `steady_clock()` by default, a `ManualClock` in tests, which then advance
// it instead of sleeping.
// - `now`: the clock's time.
// - A wait on this clock attaches its waker first, then reads the time and
//   sleeps until the waker changes or, for a real clock, the deadline that
//   `wake_at` gives passes. A manual clock has no real deadline: it notifies
//   every attached waker whenever it advances, and the waiter looks again.
// - `sleep_until`/`sleep_for`: a plain wait on the clock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/signal.h"

namespace velnor::runtime {

class Clock {
public:
    using TimePoint = Signal::Clock::time_point;
    using Duration = Signal::Clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // The real instant at which a wait for `deadline` must wake; none when
    // the clock wakes its waiters itself.
    virtual std::optional<TimePoint> wake_at(TimePoint deadline) const = 0;
    virtual void attach(const std::shared_ptr<Signal>& waker) const = 0;
    virtual void detach(const std::shared_ptr<Signal>& waker) const = 0;

    void sleep_until(TimePoint deadline) const;
    void sleep_for(std::chrono::nanoseconds duration) const;
};

using ClockRef = std::shared_ptr<const Clock>;

// The real, monotonic clock.
ClockRef steady_clock();

// A clock that moves only when told. Starts at an arbitrary time point.
class ManualClock final : public Clock {
public:
    TimePoint now() const override;
    std::optional<TimePoint> wake_at(TimePoint) const override { return std::nullopt; }
    void attach(const std::shared_ptr<Signal>& waker) const override;
    void detach(const std::shared_ptr<Signal>& waker) const override;

    void advance(std::chrono::nanoseconds by);
    // Waits on the real clock at most `limit` until `count` waits are under
    // way on this clock: the moment to advance it for a task that waits.
    bool wait_for_waiters(std::size_t count, std::chrono::nanoseconds limit) const;
    std::size_t waiters() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable attached_;
    TimePoint now_{std::chrono::hours(1)};
    mutable std::vector<std::shared_ptr<Signal>> waiters_;
};

// Attaches a waker to a clock for one scope.
class ClockAttachment {
public:
    ClockAttachment(const Clock& clock, std::shared_ptr<Signal> waker) : clock_(clock), waker_(std::move(waker)) {
        clock_.attach(waker_);
    }
    ~ClockAttachment() { clock_.detach(waker_); }
    ClockAttachment(const ClockAttachment&) = delete;
    ClockAttachment& operator=(const ClockAttachment&) = delete;

private:
    const Clock& clock_;
    std::shared_ptr<Signal> waker_;
};

}  // namespace velnor::runtime
