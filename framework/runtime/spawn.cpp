#include "framework/runtime/spawn.h"

#include <thread>

namespace velnor::runtime {

void spawn(Task task) {
    std::thread([task = std::move(task)]() mutable {
        try {
            task();
        } catch (...) {
            // A detached task has nobody to hand an exception to.
        }
    }).detach();
}

}  // namespace velnor::runtime
