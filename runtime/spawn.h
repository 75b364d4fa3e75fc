#pragma once
// Tasks: each task runs on a thread of its own. `spawn` hands back a handle
// through which the task can be awaited; dropping every copy of it leaves the
// task running, as nothing waits for it then. A task has ended, for its
// handle, once it returned and what it held (its captures) is gone.
// Tasks report through values, not exceptions; one that throws all the same,
// or that no thread could be made for, is not ended in silence: `on_failure`
// gets the exception's text (or why no thread could be made), on the task's
// thread or, for the latter, on the caller's. Without a handler the text goes
// to the standard error stream. A task that never got a thread has ended.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace velnor::runtime {

using Task = std::move_only_function<void()>;
using TaskFailure = std::move_only_function<void(std::string what)>;

class TaskHandle {
public:
    // A handle of no task: it has ended.
    TaskHandle() = default;

    bool ended() const;
    // Waits until the task has ended. Never call it from the task itself.
    void join() const;
    // The same, waiting at most `limit`; false when the task still runs.
    bool join_for(std::chrono::nanoseconds limit) const;

    struct Done;

private:
    friend TaskHandle spawn(Task task, TaskFailure on_failure);
    explicit TaskHandle(std::shared_ptr<Done> done) : done_(std::move(done)) {}

    std::shared_ptr<Done> done_;
};

TaskHandle spawn(Task task, TaskFailure on_failure = {});

// what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& caught);

}  // namespace velnor::runtime
