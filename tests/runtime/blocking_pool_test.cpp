/*
 * Tests the two ways of running work off the caller's thread: spawn_blocking, whose future carries
 * the work's return value, and spawn, which runs a task detached and may take a failure handler
 * and return a TaskHandle. Channels act as probes: a sender moved into a task's captures closes
 * its receiver once the task's state is destroyed, so a closed error shows the captures are gone.
 * Receives and promise waits are bounded by ten seconds, so a hang fails the test instead of
 * blocking it.
 */
#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/channel.h"
#include "runtime/spawn.h"

namespace velnor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ReturnsTheWorksValue) {
    // The error side of std::expected reaches the future's caller, not only a success value.
    auto future = spawn_blocking([]() -> std::expected<int, std::string> { return std::unexpected("read: denied"); });
    EXPECT_EQ(future.get().error(), "read: denied");
}

TEST(BlockingPool, RunsWorkSideBySide) {
    // With one worker the second work would queue behind the first, which would time out after ten
    // seconds and return false.
    ASSERT_GE(blocking_pool_size(), 2u);
    // Each half waits for the other: only two threads at once can finish them.
    std::promise<void> first_started, second_started;
    auto first = spawn_blocking([&] {
        first_started.set_value();
        return second_started.get_future().wait_for(10s) == std::future_status::ready;
    });
    auto second = spawn_blocking([&] {
        second_started.set_value();
        return first_started.get_future().wait_for(10s) == std::future_status::ready;
    });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

TEST(Spawn, DetachedTaskRunsToItsEnd) {
    auto [tx, rx] = make_channel<std::string>();
    // The lambda owns the only sender, so the channel closes once the task has run and been
    // destroyed.
    spawn([tx = std::move(tx)] { tx.send("done"); });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).value(), "done");
    // The task's sender went with it.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).error(), TryRecvError::closed);
}

TEST(Spawn, ThrowingTaskDoesNotEndTheProcess) {
    auto [tx, rx] = make_channel<int>();
    // Nothing is sent, so the closed error below shows the task's state was still destroyed after
    // the throw.
    spawn([tx = std::move(tx)] { throw std::runtime_error("boom"); });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).error(), TryRecvError::closed);
}

TEST(Spawn, ThrowingTaskIsToldToItsFailureHandlerAfterItsStateIsGone) {
    const struct {
        const char* name;
        std::function<void()> raise;
        std::string told;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
        {"anything else", [] { throw 7; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [held_tx, held_rx] = make_channel<int>();
        auto [told_tx, told_rx] = make_channel<std::string>();
        // The second argument is the failure handler; it gets the exception's what() text, or
        // "unknown exception" for a non-std throw such as the int 7.
        spawn([held = std::move(held_tx), raise = c.raise] { raise(); },
              [told = std::move(told_tx), &held_rx](std::string what) {
                  // The task's own sender went before the handler runs.
                  const bool released = held_rx.try_recv().error() == TryRecvError::closed;
                  told.send(released ? what : "task state still held");
              });
        EXPECT_EQ(told_rx.recv_until(std::chrono::steady_clock::now() + 10s).value(), c.told);
    }
}

// The handle says the task ended only once its captures are gone, whether it
// returned or threw; a task nobody waits for still runs to its end.
TEST(Spawn, TheHandleEndsOnceTheTaskAndWhatItHeldAreGone) {
    const struct {
        const char* name;
        std::function<void()> last_step;
    } cases[] = {
        {"returns", [] {}},
        {"throws", [] { throw std::runtime_error("boom"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [go_tx, go_rx] = make_channel<int>();
        auto held = std::make_shared<int>(1);
        const std::weak_ptr<int> watched = held;
        auto handle = spawn(
            [go = std::move(go_rx), held = std::move(held), last_step = c.last_step]() mutable {
                (void)go.recv();
                last_step();
            },
            [](std::string) {});
        EXPECT_FALSE(handle.ended());
        EXPECT_FALSE(handle.join_for(10ms));
        go_tx.send(1);
        handle.join();
        EXPECT_TRUE(handle.ended());
        // The weak pointer expiring shows the shared_ptr moved into the captures was released
        // before join returned.
        EXPECT_TRUE(watched.expired());
        EXPECT_TRUE(handle.join_for(0ms));
    }
    // A default-constructed handle has no task and reports ended at once.
    EXPECT_TRUE(TaskHandle().ended());
}

}  // namespace
}  // namespace velnor::runtime
