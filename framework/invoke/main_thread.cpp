/*
 * Records the GTK thread's id in an atomic so any thread can compare against it; while it is
 * unset, it equals a default-constructed id, and every thread counts as the main one.
 */
#include "framework/invoke/main_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velnor::fw {

namespace {

std::atomic<std::thread::id> main_thread_id{};

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() {
    std::thread::id main = main_thread_id.load();
    return main == std::thread::id() || main == std::this_thread::get_id();
}

void assert_main_thread([[maybe_unused]] std::string_view where) {
#if VELNOR_MAIN_THREAD_CHECKS
    // Without VELNOR_MAIN_THREAD_CHECKS this body is empty and `where` goes unused.
    if (on_main_thread()) return;
    std::fprintf(stderr, "velnor: %.*s called off the main thread\n", static_cast<int>(where.size()), where.data());
    std::abort();
#endif
}

}  // namespace velnor::fw
