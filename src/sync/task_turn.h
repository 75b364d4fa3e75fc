#pragma once
// One turn of an engine task, under a guard: whatever the turn throws
// (a std::exception or anything else) is caught and handed to `report` as
// "{prefix}{what}", and the caller goes on with its next turn. So no task
// ends in silence, and no exception leaves a task.
// - `exception_text`: what() of a std::exception, else "unknown exception".
// - `set_turn_fault`: a hook for tests; while set, every guarded turn calls
//   it with its prefix first, inside the guard, and it may throw there.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor::sync {

using TurnReport = std::function<void(std::string message)>;
using TurnFault = std::function<void(std::string_view prefix)>;

std::string exception_text(const std::exception_ptr& caught);

void set_turn_fault(TurnFault fault);

namespace detail {
void turn_fault_point(std::string_view prefix);
}

// True when the turn ran to its end.
template <class Turn>
bool guarded_turn(const TurnReport& report, std::string_view prefix, Turn&& turn) {
    try {
        detail::turn_fault_point(prefix);
        std::forward<Turn>(turn)();
        return true;
    } catch (...) {
        if (report) report(std::string(prefix) + exception_text(std::current_exception()));
        return false;
    }
}

}  // namespace velnor::sync
