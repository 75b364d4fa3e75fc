#include "framework/invoke/main_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace velnor::fw {
namespace {

// The build the tests run is the one that ships: the check must be on in it,
// or a GTK call from a task thread goes unnoticed until the heap is damaged.
TEST(MainThreadDeathTest, ACallOffTheMainThreadEndsTheProcessNamingTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mark_main_thread();
            std::thread([] { assert_main_thread("Window::show"); }).join();
        },
        "velnor: Window::show called off the main thread");
}

TEST(MainThread, TheMarkedThreadAndUnmarkedProcessesPass) {
    bool elsewhere = true;
    std::thread([&] { elsewhere = on_main_thread(); }).join();
    // Nothing marked in this process yet: single parts run without an application.
    EXPECT_TRUE(elsewhere);
    mark_main_thread();
    assert_main_thread("the marked thread");
    EXPECT_TRUE(on_main_thread());
    std::thread([&] { elsewhere = on_main_thread(); }).join();
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace velnor::fw
