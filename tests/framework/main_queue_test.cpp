// Jobs posted from many threads reach the main loop in the order of posting.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/invoke/main_queue.h"

namespace velnor::fw {
namespace {

TEST(MainQueue, RunsJobsOnTheLoopThreadInPostingOrder) {
    MainQueue queue;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto loop_thread = std::this_thread::get_id();

    constexpr int kThreads = 4, kPerThread = 500;
    std::mutex order_mutex;
    std::vector<int> posted;   // order in which jobs were posted
    std::vector<int> ran;      // order in which they ran
    std::atomic<bool> off_thread{false};
    int done = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int id = t * kPerThread + i;
                std::lock_guard lock(order_mutex);  // makes "posted" the true posting order
                posted.push_back(id);
                queue.post([&, id] {
                    if (std::this_thread::get_id() != loop_thread) off_thread = true;
                    // ran and done have no lock; they are written only by jobs, which the test
                    // expects all on the loop thread.
                    ran.push_back(id);
                    // The last of the 2000 jobs (4 × 500) quits the loop, so g_main_loop_run
                    // returns only after every job has run.
                    if (++done == kThreads * kPerThread) g_main_loop_quit(loop);
                });
            }
        });
    }
    g_main_loop_run(loop);
    for (auto& t : threads) t.join();
    // With FALSE this never blocks, and it stops once nothing is pending.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop);

    EXPECT_FALSE(off_thread);
    EXPECT_EQ(ran, posted);
}

TEST(MainQueue, AJobPostedByAJobRunsAfterWhatWasAlreadyQueued) {
    MainQueue queue;
    std::vector<char> ran;
    queue.post([&] {
        ran.push_back('a');
        // 'c' is posted while 'a' runs, after 'b' is already queued, so it must wait behind 'b'.
        queue.post([&] { ran.push_back('c'); });
    });
    queue.post([&] { ran.push_back('b'); });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(MainQueue, AfterCloseNothingRunsAndWhatWasWaitingIsDroppedAtOnce) {
    MainQueue queue;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    // The job holds the only other reference to alive, so watch expires exactly when the job is
    // destroyed.
    queue.post([&ran, alive = std::move(alive)] { ran = true; });
    queue.close();
    EXPECT_TRUE(watch.expired()) << "a waiting job's captures go with the close, on this thread";

    // A post after close, from another thread, must be ignored; the drain below would otherwise
    // run it.
    std::thread late([&] { queue.post([&ran] { ran = true; }); });
    late.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velnor::fw
