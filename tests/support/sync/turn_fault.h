#pragma once
// Makes one guarded turn of an engine task throw: the turn whose step prefix
// begins with `step`, after `skip` such turns have passed, calls `raise`
// (which throws), once; the hook is removed when the object goes.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "src/sync/task_turn.h"

namespace velnor::test_support {

class ThrowOnceAt {
public:
    ThrowOnceAt(std::string step, std::function<void()> raise, int skip = 0)
        : step_(std::move(step)), raise_(std::move(raise)), skip_(skip) {
        sync::set_turn_fault([this](std::string_view prefix) {
            if (!prefix.starts_with(step_) || skip_-- > 0 || thrown_.exchange(true)) return;
            raise_();
        });
    }
    ~ThrowOnceAt() { sync::set_turn_fault({}); }
    ThrowOnceAt(const ThrowOnceAt&) = delete;
    ThrowOnceAt& operator=(const ThrowOnceAt&) = delete;

    bool thrown() const { return thrown_; }

private:
    std::string step_;
    std::function<void()> raise_;
    std::atomic<int> skip_;
    std::atomic<bool> thrown_{false};
};

}  // namespace velnor::test_support
