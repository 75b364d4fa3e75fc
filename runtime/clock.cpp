/*
 * The real clock turns a deadline straight into the instant to wake at, while the manual clock
 * keeps the attached wakers and notifies them when it advances; sleep_until serves both by
 * attaching a fresh waker for its scope and reading the time again after each wake.
 */
#include "runtime/clock.h"

#include <algorithm>

namespace velnor::runtime {
namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return Signal::Clock::now(); }
    std::optional<TimePoint> wake_at(TimePoint deadline) const override { return deadline; }
    void attach(const std::shared_ptr<Signal>&) const override {}
    void detach(const std::shared_ptr<Signal>&) const override {}
};

}  // namespace

void Clock::sleep_until(TimePoint deadline) const {
    auto waker = std::make_shared<Signal>();
    const ClockAttachment attached(*this, waker);
    for (;;) {
        // The generation is read before the time, so an advance landing between the check and the
        // wait changes it and the wait does not sleep past that advance.
        const auto seen = waker->generation();
        if (now() >= deadline) return;
        // The manual clock gives no wake instant here, so only an advance ends this wait.
        waker->wait(seen, wake_at(deadline));
    }
}

void Clock::sleep_for(std::chrono::nanoseconds duration) const {
    sleep_until(now() + std::chrono::duration_cast<Duration>(duration));
}

ClockRef steady_clock() {
    static const ClockRef clock = std::make_shared<SteadyClock>();
    return clock;
}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::attach(const std::shared_ptr<Signal>& waker) const {
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(waker);
    }
    attached_.notify_all();
}

void ManualClock::detach(const std::shared_ptr<Signal>& waker) const {
    std::lock_guard lock(mutex_);
    if (auto found = std::ranges::find(waiters_, waker); found != waiters_.end()) waiters_.erase(found);
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::vector<std::shared_ptr<Signal>> woken;
    {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<Duration>(by);
        // The wakers are copied and notified outside the lock, so a woken sleeper calling now() or
        // detach does not block on this mutex.
        woken = waiters_;
    }
    for (const auto& waker : woken) waker->notify();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mutex_);
    return attached_.wait_for(lock, limit, [&] { return waiters_.size() >= count; });
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace velnor::runtime
