#pragma once
// A one-shot timer as a source of select(): it fires once its deadline has
// passed and never closes.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "framework/runtime/channel.h"
#include "framework/runtime/signal.h"

namespace velnor::runtime {

struct TimerFired {};

class Timer {
public:
    using Item = TimerFired;
    using Clock = Signal::Clock;

    explicit Timer(Clock::duration after) : deadline_(Clock::now() + after) {}

    bool fired() const { return Clock::now() >= deadline_; }

    std::expected<TimerFired, TryRecvError> poll() const {
        if (fired()) return TimerFired{};
        return std::unexpected(TryRecvError::empty);
    }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    void attach(const std::shared_ptr<Signal>&) const {}
    void detach() const {}

private:
    Clock::time_point deadline_;
};

}  // namespace velnor::runtime
