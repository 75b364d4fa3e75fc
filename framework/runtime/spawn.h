#pragma once
// Detached tasks: each task runs on a thread of its own and nothing keeps its
// handle. Tasks report through values, not exceptions; one that throws all
// the same, or that no thread could be made for, is not ended in silence:
// `on_failure` gets the exception's text (or why no thread could be made),
// on the task's thread or, for the latter, on the caller's. Without a
// handler the text goes to the standard error stream.
#include <exception>
#include <functional>
#include <string>

namespace velnor::runtime {

using Task = std::move_only_function<void()>;
using TaskFailure = std::move_only_function<void(std::string what)>;

void spawn(Task task, TaskFailure on_failure = {});

// what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& caught);

}  // namespace velnor::runtime
