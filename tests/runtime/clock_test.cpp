#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

namespace velnor::runtime {
namespace {

using namespace std::chrono_literals;

// A wait on a manual clock ends only once the clock has been advanced past
// its deadline, however long it is in real time; an advance short of it
// leaves the waiter waiting.
TEST(ManualClock, ASleepEndsOnlyOnceTheClockPassesItsDeadline) {
    auto clock = std::make_shared<ManualClock>();
    auto woke = spawn([clock] { clock->sleep_for(1h); });
    ASSERT_TRUE(clock->wait_for_waiters(1, 10s));
    clock->advance(59min);
    EXPECT_FALSE(woke.join_for(50ms));
    EXPECT_EQ(clock->waiters(), 1u);
    clock->advance(1min);
    EXPECT_TRUE(woke.join_for(10s));
    EXPECT_EQ(clock->waiters(), 0u);
}

TEST(ManualClock, ATimerOnItFiresInASelectWhenTheClockPassesItsDeadline) {
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = make_channel<int>();
    std::promise<std::size_t> chosen;
    auto task = spawn([clock, rx = std::move(rx), &chosen]() mutable {
        Timer timer(clock, 30s);
        chosen.set_value(select(rx, timer)->index());
    });
    ASSERT_TRUE(clock->wait_for_waiters(1, 10s));
    clock->advance(29s);
    EXPECT_FALSE(task.join_for(50ms));
    clock->advance(1s);
    EXPECT_EQ(chosen.get_future().get(), 1u);
    task.join();
}

// The real clock's timer keeps its real deadline.
TEST(SteadyClock, ASleepTakesItsTime) {
    const auto before = std::chrono::steady_clock::now();
    steady_clock()->sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    EXPECT_EQ(steady_clock()->wake_at(before), before);
}

}  // namespace
}  // namespace velnor::runtime
