#pragma once
// A one-shot timer as a source of select(): it fires once its deadline on
// its clock has passed and never closes.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velnor::runtime {

struct TimerFired {};

class Timer {
public:
    using Item = TimerFired;
    using Clock = Signal::Clock;

    explicit Timer(Clock::duration after) : Timer(steady_clock(), after) {}
    Timer(ClockRef clock, Clock::duration after) : clock_(std::move(clock)), deadline_(clock_->now() + after) {}

    bool fired() const { return clock_->now() >= deadline_; }

    std::expected<TimerFired, TryRecvError> poll() const {
        if (fired()) return TimerFired{};
        return std::unexpected(TryRecvError::empty);
    }
    std::optional<Clock::time_point> deadline() const { return clock_->wake_at(deadline_); }
    void attach(const std::shared_ptr<Signal>& waker) const { clock_->attach(waker); }
    void detach(const std::shared_ptr<Signal>& waker) const { clock_->detach(waker); }

private:
    ClockRef clock_;
    Clock::time_point deadline_;
};

}  // namespace velnor::runtime
