/*
 * Tests select, which waits on channels and timers and returns an optional variant. The variant's
 * index is the position of the winning source in the argument list, and it holds that source's
 * item. A closed channel is skipped. When every source has closed, the result is nullopt. The last
 * test checks that, among sources ready at once, each wins about equally often.
 */
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/channel.h"
#include "runtime/timer.h"

namespace velnor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Select, ReturnsTheReadySourceWithItsItem) {
    auto [batch_tx, batches] = make_channel<std::string>();
    auto [path_tx, paths] = make_channel<std::string>();
    // Ten seconds out, so the timer cannot win here.
    Timer timer(10s);
    ASSERT_TRUE(path_tx.send("/sync/a.txt"));

    // Index 0 is `batches`, 1 is `paths` and 2 is the timer, following the argument order.
    auto selected = select(batches, paths, timer);
    ASSERT_TRUE(selected);
    ASSERT_EQ(selected->index(), 1u);
    EXPECT_EQ(std::get<1>(*selected), "/sync/a.txt");
}

TEST(Select, TimerEndsTheWaitWhenNothingArrives) {
    auto [batch_tx, batches] = make_channel<int>();
    auto [path_tx, paths] = make_channel<int>();
    const auto before = std::chrono::steady_clock::now();
    // Made after `before`, so the elapsed check below measures at least the timer's 30ms.
    Timer timer(30ms);

    auto selected = select(batches, paths, timer);
    ASSERT_TRUE(selected);
    // Neither channel gets an item, so only the timer can end the wait.
    EXPECT_EQ(selected->index(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

TEST(Select, WakesForASendFromAnotherThread) {
    auto [batch_tx, batches] = make_channel<int>();
    auto [path_tx, paths] = make_channel<int>();
    Timer timer(60s);
    // A copy goes to the thread while `batch_tx` stays alive, so `batches` is still open after the
    // thread ends.
    std::thread producer([tx = batch_tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(42);
    });

    auto selected = select(batches, paths, timer);
    // Joined after select; the item was already taken by then.
    producer.join();
    ASSERT_TRUE(selected);
    ASSERT_EQ(selected->index(), 0u);
    EXPECT_EQ(std::get<0>(*selected), 42);
}

TEST(Select, ClosedSourceIsSkippedAndTheOthersStillServe) {
    auto [batch_tx, batches] = make_channel<int>();
    auto [path_tx, paths] = make_channel<int>();
    { auto gone = std::move(batch_tx); }
    std::thread producer([tx = path_tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(5);
    });
    Timer timer(60s);

    auto selected = select(batches, paths, timer);
    producer.join();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->index(), 1u);
}

TEST(Select, NothingWhenEverySourceHasClosed) {
    auto [a_tx, a] = make_channel<int>();
    auto [b_tx, b] = make_channel<int>();
    { auto gone_a = std::move(a_tx); auto gone_b = std::move(b_tx); }
    // With no timer and both channels closed, nothing can become ready.
    EXPECT_FALSE(select(a, b).has_value());
}

TEST(Select, StartsFromAUniformlyDrawnSource) {
    constexpr int kRounds = 3000;
    auto [batch_tx, batches] = make_channel<int>();
    auto [path_tx, paths] = make_channel<int>();
    // A zero-length timer has already fired, so all three sources are ready in every round.
    Timer fired(0s);
    std::array<int, 3> wins{};
    for (int round = 0; round < kRounds; ++round) {
        // Keep both channels ready: the winner's item is taken, the other stays.
        batch_tx.send(round);
        path_tx.send(round);
        auto selected = select(batches, paths, fired);
        ASSERT_TRUE(selected);
        // wins[i] counts how often argument i was chosen.
        ++wins[selected->index()];
        // Drains the leftover items so each round starts with exactly one item per channel.
        while (batches.try_recv()) {}
        while (paths.try_recv()) {}
    }
    for (int count : wins) {
        // 3000 rounds over 3 sources give about 1000 each; the binomial standard deviation is
        // about 26, so ±250 leaves a wide margin.
        EXPECT_GT(count, kRounds / 3 - 250);
        EXPECT_LT(count, kRounds / 3 + 250);
    }
}

}  // namespace
}  // namespace velnor::runtime
