#include "src/sync/task_turn.h"

#include "runtime/spawn.h"

#include <atomic>
#include <mutex>

namespace velnor::sync {
namespace {

// Every guarded turn looks at the flag; only a set hook costs the lock.
std::atomic<bool> fault_set{false};
std::mutex fault_mutex;
TurnFault fault;

}  // namespace

std::string exception_text(const std::exception_ptr& caught) { return runtime::exception_text(caught); }

void set_turn_fault(TurnFault new_fault) {
    std::lock_guard lock(fault_mutex);
    fault_set.store(static_cast<bool>(new_fault));
    fault = std::move(new_fault);
}

namespace detail {

void turn_fault_point(std::string_view prefix) {
    if (!fault_set.load(std::memory_order_relaxed)) return;
    TurnFault current;
    {
        std::lock_guard lock(fault_mutex);
        current = fault;
    }
    if (current) current(prefix);
}

}  // namespace detail
}  // namespace velnor::sync
