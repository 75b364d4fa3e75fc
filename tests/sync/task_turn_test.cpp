// The guard around one turn of an engine task.
#include "src/sync/task_turn.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor::sync {
namespace {

// An empty type thrown to reach the branch for anything that is not a std::exception.
struct Custom {};

// guarded_turn runs the turn, catches whatever it throws, reports the prefix plus what() (or
// "unknown exception"), and returns true only when the turn ran through.
TEST(GuardedTurn, ReportsWhatATurnThrowsWithItsPrefix) {
    const struct {
        const char* name;
        std::function<void()> turn;
        std::optional<std::string> report;
    } cases[] = {
        {"runs through", [] {}, std::nullopt},
        {"runtime error", [] { throw std::runtime_error("broke"); }, "step: broke"},
        {"out of memory", [] { throw std::bad_alloc(); }, "step: std::bad_alloc"},
        {"not a std::exception", [] { throw Custom{}; }, "step: unknown exception"},
        {"a number", [] { throw 42; }, "step: unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reports;
        const bool ran = guarded_turn([&](std::string message) { reports.push_back(std::move(message)); }, "step: ",
                                      c.turn);
        // The return value is false exactly when a report is expected.
        EXPECT_EQ(ran, !c.report.has_value());
        EXPECT_EQ(reports, c.report ? std::vector<std::string>{*c.report} : std::vector<std::string>{});
    }
    // Without a report the failure is still caught.
    EXPECT_FALSE(guarded_turn({}, "step: ", [] { throw 1; }));
}

// The fault hook is called with each turn's prefix inside the guard, before the turn body runs. A
// throw from the hook is reported like a throw from the turn.
TEST(GuardedTurn, FaultHookThrowsInsideTheGuardOnlyWhileSet) {
    std::vector<std::string> seen;
    set_turn_fault([&](std::string_view prefix) {
        seen.emplace_back(prefix);
        if (prefix == "b: ") throw std::runtime_error("injected");
    });
    std::vector<std::string> reports;
    const TurnReport report = [&](std::string message) { reports.push_back(std::move(message)); };
    int ran = 0;
    EXPECT_TRUE(guarded_turn(report, "a: ", [&] { ++ran; }));
    // The hook throws for "b: ", so this body never runs. That is why ran reaches 2 and not 3.
    EXPECT_FALSE(guarded_turn(report, "b: ", [&] { ++ran; }));
    // An empty function clears the hook, so the next "b: " turn runs and the hook sees nothing
    // more.
    set_turn_fault({});
    EXPECT_TRUE(guarded_turn(report, "b: ", [&] { ++ran; }));

    EXPECT_EQ(seen, (std::vector<std::string>{"a: ", "b: "}));
    EXPECT_EQ(reports, std::vector<std::string>{"b: injected"});
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace velnor::sync
