#pragma once
// Timed sleeps of the calling task.
#include <chrono>

namespace velnor::runtime {

void sleep_for(std::chrono::nanoseconds duration);

}  // namespace velnor::runtime
