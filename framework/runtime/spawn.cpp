#include "framework/runtime/spawn.h"

#include <system_error>
#include <thread>

namespace velnor::runtime {

void spawn(Task task) {
    try {
        std::thread([task = std::move(task)]() mutable {
            try {
                task();
            } catch (...) {
                // A detached task has nobody to hand an exception to.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be made: the task is dropped, the caller goes on.
    }
}

}  // namespace velnor::runtime
