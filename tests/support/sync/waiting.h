#pragma once
// Polls a condition that another thread or process makes true. The limit is
// generous on purpose: a loaded two-core machine must not fail a test that
// would pass given a little more time.
#include <chrono>
#include <thread>

namespace velnor::test_support {

// Whether `condition` held before `limit` passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velnor::test_support
