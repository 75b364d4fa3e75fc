/*
 * Sleeps the calling thread; a zero or negative duration returns at once.
 */
#include "runtime/sleep.h"

#include <thread>

namespace velnor::runtime {

void sleep_for(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace velnor::runtime
