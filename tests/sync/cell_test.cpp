#include "src/sync/cell.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace velnor::sync {
namespace {

// Two threads that take the same two cells in opposite orders can deadlock;
// the wrong order ends the process at once, naming both cells, whether the
// cells come in one call or one is taken inside the other's statement.
TEST(CellRankDeathTest, ACellTakenOutOfTheStatesOrderEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto settings = make_cell(std::string("s"), CellRank::settings);
    auto db = make_cell(0, CellRank::db);
    auto error = make_cell(std::string("e"), CellRank::last_error);
    const struct {
        const char* name;
        std::function<void()> take;
        const char* told;
    } cases[] = {
        {"with_locks, higher rank first",
         [&] { with_locks([](int&, std::string&) {}, *db, *settings); },
         "velnor: cell settings taken while holding cell db"},
        {"inside a statement",
         [&] { error->with_lock([&](std::string&) { (void)settings->copy(); }); },
         "velnor: cell settings taken while holding cell last_error"},
        {"the same cell twice",
         [&] { db->with_lock([&](int&) { db->store(1); }); },
         "velnor: cell db taken while holding cell db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.take(), c.told);
    }
}

TEST(CellRank, CellsTakenInRisingRankAndAfterReleaseAreFine) {
    auto settings = make_cell(std::string("s"), CellRank::settings);
    auto db = make_cell(0, CellRank::db);
    auto error = make_cell(std::string("e"), CellRank::last_error);
    auto loose = make_cell(7);
    EXPECT_EQ(with_locks([](std::string& s, int& d, std::string& e) { return s + std::to_string(d) + e; }, *settings,
                         *db, *error),
              "s0e");
    // Released in any order: a lower rank may be taken again afterwards.
    EXPECT_EQ(settings->copy(), "s");
    EXPECT_EQ(db->with_lock([&](int& d) { return d + error->with_lock([](std::string& e) { return int(e.size()); }); }),
              1);
    // A cell without a rank stands apart.
    EXPECT_EQ(error->with_lock([&](std::string&) { return loose->copy(); }), 7);
    // Ranks are per thread.
    db->with_lock([&](int&) { std::thread([&] { EXPECT_EQ(settings->copy(), "s"); }).join(); });
}

}  // namespace
}  // namespace velnor::sync
