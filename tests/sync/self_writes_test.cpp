/*
 * Tests the list of paths the sync wrote itself, used to hide its own writes from change events. A
 * path counts as recent when some entry for it is less than the window older than the query time.
 * Paths are compared case-sensitively after repeated separators, inner dot components and a
 * trailing separator are removed. Recording an entry first prunes every entry outside the window,
 * while a query leaves the list as it is. An optional file stamp further limits hiding to while
 * the file still matches it. The context overloads take the window from the state's Timings, read
 * the stamp from the file system, and keep the list under the state's lock.
 */
#include "src/sync/self_writes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sync/files.h"
#include "tests/support/sync/temp_folder.h"
#include "tests/support/sync/waiting.h"

namespace velnor::sync {
namespace {

using namespace std::chrono_literals;

// t0 lies 1,000,000 s after the clock's zero, so every t0 minus an offset used here is still a
// positive time point.
const SelfWriteClock::time_point t0 = SelfWriteClock::time_point{} + 1'000'000s;
// The window is half-open: an age of 4.9 s is recent, 5.0 s is not, and an entry dated after the
// query is not recent either.
constexpr std::chrono::milliseconds window = 5s;

struct Recording {
    std::string path;
    SelfWriteClock::duration before_query;  // negative: dated after the query
};

struct RecentCase {
    const char* name;
    std::vector<Recording> recorded;
    std::string query;
    bool recent;
};

// Makes gtest print the case's name instead of the bytes of the struct.
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class SelfWriteRecency : public testing::TestWithParam<RecentCase> {};

TEST_P(SelfWriteRecency, AnswersByAgeAndPath) {
    const auto& c = GetParam();
    SelfWriteList list;
    // Entries are pushed directly, without pruning, so the 7 s entry of StaleThenRecent stays
    // beside the 2 s one.
    for (const auto& r : c.recorded) list.push_back({r.path, t0 - r.before_query});
    EXPECT_EQ(is_recent_self_write(list, c.query, t0, window), c.recent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfWriteRecency,
    testing::Values(
        RecentCase{"EmptyList", {}, "/s/a.txt", false},
        RecentCase{"NeverRecorded", {{"/s/b.txt", 1s}}, "/s/a.txt", false},
        RecentCase{"JustNow", {{"/s/a.txt", 0s}}, "/s/a.txt", true},
        RecentCase{"FourPointNine", {{"/s/a.txt", 4900ms}}, "/s/a.txt", true},
        RecentCase{"FivePointZero", {{"/s/a.txt", 5000ms}}, "/s/a.txt", false},
        RecentCase{"StaleThenRecent", {{"/s/a.txt", 7s}, {"/s/a.txt", 2s}}, "/s/a.txt", true},
        RecentCase{"InTheFuture", {{"/s/a.txt", -1s}}, "/s/a.txt", false},
        RecentCase{"TrailingSeparator", {{"/s/d", 1s}}, "/s/d/", true},
        RecentCase{"RepeatedSeparators", {{"/s/d/a.txt", 1s}}, "/s//d///a.txt", true},
        RecentCase{"DotComponents", {{"/s/./d/a.txt", 1s}}, "/s/d/./a.txt", true},
        RecentCase{"LeadingDotKept", {{"./a.txt", 1s}}, "a.txt", false},
        RecentCase{"OtherCase", {{"/s/Report.txt", 1s}}, "/s/report.txt", false},
        RecentCase{"RelativeIsNotAbsolute", {{"s/a.txt", 1s}}, "/s/a.txt", false},
        // Only "/" separates here: a backslash is part of a name.
        RecentCase{"BackslashIsAName", {{"/s/d\\a.txt", 1s}}, "/s/d/a.txt", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Recording at t0 drops the entries aged 6 s and exactly 5 s, and the one dated 3 s in the future.
// It keeps those aged 4 s and 1 s in their order and appends the new entry last.
TEST(SelfWriteRecording, PrunesEveryStaleEntryButKeepsRecentOnes) {
    SelfWriteList list{
        {"/s/old.txt", t0 - 6s},
        {"/s/keep.txt", t0 - 4s},
        {"/s/future.txt", t0 + 3s},
        {"/s/edge.txt", t0 - 5s},
        {"/s/keep2.txt", t0 - 1s},
    };
    record_self_write(list, "/s/new.txt", t0, window);

    std::vector<std::string> left;
    for (const auto& e : list) left.push_back(e.path.string());
    EXPECT_EQ(left, (std::vector<std::string>{"/s/keep.txt", "/s/keep2.txt", "/s/new.txt"}));
    EXPECT_EQ(list.back().at, t0);
}

// Both entries for the same path are kept. At t0+5.5 s the second, 4.5 s old, still counts; at
// t0+6 s both are 5 s or older.
TEST(SelfWriteRecording, SamePathTwiceKeepsBothEntries) {
    SelfWriteList list;
    record_self_write(list, "/s/a.txt", t0, window);
    record_self_write(list, "/s/a.txt", t0 + 1s, window);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(is_recent_self_write(list, "/s/a.txt", t0 + 5500ms, window));
    EXPECT_FALSE(is_recent_self_write(list, "/s/a.txt", t0 + 6s, window));
}

// A query prunes nothing: the 60 s old entry is not recent but stays in the list.
TEST(SelfWriteRecording, QueryDoesNotChangeTheList) {
    SelfWriteList list{{"/s/old.txt", t0 - 60s}};
    EXPECT_FALSE(is_recent_self_write(list, "/s/old.txt", t0, window));
    EXPECT_EQ(list.size(), 1u);
}

// An entry that carries the stamp of what the download wrote hides events
// only while the file still has that stamp.
TEST(SelfWriteStamp, HidesOnlyWhileTheFileHoldsWhatWasWritten) {
    // All five fields must be equal for the entry to hide an event. A one-nanosecond change,
    // another inode or a missing file each end the hiding. With no recorded stamp, only path and
    // age decide.
    const FileStamp written{.device = 1, .inode = 7, .size = 10, .mtime_sec = 1000, .mtime_nsec = 500};
    const auto with = [&](auto change) {
        FileStamp stamp = written;
        change(stamp);
        return std::optional<FileStamp>(stamp);
    };
    const struct {
        const char* name;
        std::optional<FileStamp> recorded;
        std::optional<FileStamp> current;
        bool recent;
    } cases[] = {
        {"as written", written, written, true},
        {"another size", written, with([](FileStamp& s) { s.size = 11; }), false},
        {"a nanosecond later", written, with([](FileStamp& s) { s.mtime_nsec += 1; }), false},
        {"another second", written, with([](FileStamp& s) { s.mtime_sec += 1; }), false},
        {"replaced by another file", written, with([](FileStamp& s) { s.inode = 8; }), false},
        {"gone", written, std::nullopt, false},
        {"no stamp recorded", std::nullopt, with([](FileStamp& s) { s.size = 99; }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelfWriteList list;
        record_self_write(list, "/s/a.txt", t0 - 1s, window, c.recorded);
        EXPECT_EQ(is_recent_self_write(list, "/s/a.txt", t0, window, c.current), c.recent);
    }
}

TEST(SelfWriteStamp, OneMatchingEntryOfSeveralIsEnough) {
    const FileStamp first{.inode = 1, .size = 1}, second{.inode = 2, .size = 2};
    SelfWriteList list;
    record_self_write(list, "/s/a.txt", t0 - 2s, window, first);
    record_self_write(list, "/s/a.txt", t0 - 1s, window, second);
    EXPECT_TRUE(is_recent_self_write(list, "/s/a.txt", t0, window, first));
    EXPECT_TRUE(is_recent_self_write(list, "/s/a.txt", t0, window, second));
    // At t0+4.5 s the entries are 6.5 s and 5.5 s old, both outside the window, so the matching
    // stamp no longer helps.
    EXPECT_FALSE(is_recent_self_write(list, "/s/a.txt", t0 + 4500ms, window, first));
}

// Through the context the file's stamp is read from the file system.
TEST(SelfWriteContext, AFileWrittenAgainIsNoLongerHidden) {
    // The state is created in a temporary folder, and the context reads from it and writes to it.
    const test_support::TempFolder temp("velnor-selfwrites");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", Timings{});
    ASSERT_TRUE(state) << state.error();
    const auto context = make_sync_context(*state);
    const auto path = temp.path() / "a.txt";
    test_support::write_file(path, "pulled");

    // The stamp recorded is the one of the file as just written. Appending changes its size, so
    // the same path is then no longer hidden.
    record_self_write(context, path, file_stamp(path));
    EXPECT_TRUE(is_recent_self_write(context, path));
    test_support::append_file(path, ", then edited");
    EXPECT_FALSE(is_recent_self_write(context, path));
}

// The cell of a real state, read and written through the context.
TEST(SelfWriteContext, RecordedPathCountsForTheWindowOfTheTimings) {
    // The window comes from the state's Timings, here 200 ms. The trailing separator is ignored,
    // while "A.txt" is another path.
    const test_support::TempFolder temp("velnor-selfwrites");
    const std::filesystem::path& dir = temp.path();
    Timings timings;
    timings.self_write_window = 200ms;
    auto state = create_sync_state_in(nullptr, dir, timings);
    ASSERT_TRUE(state) << state.error();
    const auto context = make_sync_context(*state);

    record_self_write(context, "/s/a.txt");
    EXPECT_TRUE(is_recent_self_write(context, "/s/a.txt/"));
    EXPECT_FALSE(is_recent_self_write(context, "/s/A.txt"));

    // Polls for up to 10 s until the 200 ms window has passed for the recorded path.
    test_support::eventually([&] { return !is_recent_self_write(context, "/s/a.txt"); }, 10s);
    EXPECT_FALSE(is_recent_self_write(context, "/s/a.txt"));

    record_self_write(context, "/s/b.txt");
    // Recording b.txt pruned the expired a.txt entry, so the list under the lock holds exactly the
    // one new entry.
    state->self_writes->with_lock([](const SelfWriteList& list) {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().path, "/s/b.txt");
    });
}

}  // namespace
}  // namespace velnor::sync
