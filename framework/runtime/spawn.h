#pragma once
// Detached tasks: each task runs on a thread of its own and nothing keeps its
// handle. A task that throws ends quietly; tasks report through values, not
// exceptions.
#include <functional>

namespace velnor::runtime {

using Task = std::move_only_function<void()>;

void spawn(Task task);

}  // namespace velnor::runtime
