#include "src/sync/sync_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/sync/state.h"
#include "tests/support/sync/state_fixture.h"

namespace velnor::sync {
namespace {

using test_support::StateTest;

class SyncTable : public StateTest {
protected:
    SyncTable() : StateTest("velnor-table") {}

    template <class F>
    decltype(auto) on_db(F&& f) {
        return state_->db->with_lock(std::forward<F>(f));
    }
};

// What one lookup answered: an error, or whether it found something.
struct Answer {
    bool failed = false;
    bool found = false;
    bool operator==(const Answer&) const = default;
};

template <class T>
Answer answer_of(const std::expected<T, std::string>& result) {
    if (!result) return {.failed = true};
    if constexpr (std::is_same_v<T, bool>) {
        return {.found = *result};
    } else {
        return {.found = result->has_value()};
    }
}

// Every lookup the engine makes, on the row of "/sync/a.txt" (uid "u", version
// 2, time "t") or the lack of it.
const std::vector<std::pair<const char*, std::function<Answer(Database&)>>>& lookups() {
    static const std::vector<std::pair<const char*, std::function<Answer(Database&)>>> all = {
        {"uid and hash", [](Database& db) { return answer_of(sync_table::lookup_uid_and_hash(db, "/sync/a.txt")); }},
        {"hash", [](Database& db) { return answer_of(sync_table::lookup_hash(db, "/sync/a.txt")); }},
        {"recorded entry", [](Database& db) { return answer_of(sync_table::lookup_recorded_entry(db, "/sync/a.txt")); }},
        {"path row names", [](Database& db) { return answer_of(sync_table::path_row_names(db, "/sync/a.txt", "u", 2, "t")); }},
        {"version of uid", [](Database& db) { return answer_of(sync_table::lookup_version_of_uid(db, "u")); }},
        {"uid", [](Database& db) { return answer_of(sync_table::lookup_uid(db, "/sync/a.txt")); }},
        {"uid row names", [](Database& db) { return answer_of(sync_table::uid_row_names(db, "u", 2, "t")); }},
        {"size and time", [](Database& db) { return answer_of(sync_table::lookup_size_and_time(db, "/sync/a.txt")); }},
        {"whole row", [](Database& db) { return answer_of(sync_table::read_row(db, "/sync/a.txt")); }},
    };
    return all;
}

// A statement that fails is an error, never "no row": the callers would
// otherwise upload anew, set files aside or skip what the row would have said.
TEST_F(SyncTable, EveryLookupTellsARowNoRowAndAFailedStatementApart) {
    put({.local_path = "/sync/a.txt",
         .remote_uid = "u",
         .hash_sha256 = "h",
         .size = 1,
         .mtime_local = 5,
         .version_remote = 2,
         .updated_at_remote = "t"});
    for (const auto& [name, lookup] : lookups()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(on_db(lookup), (Answer{.found = true}));
    }
    clear_rows();
    for (const auto& [name, lookup] : lookups()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(on_db(lookup), Answer{});
    }
    break_table();
    for (const auto& [name, lookup] : lookups()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(on_db(lookup), (Answer{.failed = true}));
    }
    on_db([](Database& db) {
        EXPECT_FALSE(sync_table::upsert_uploaded(db, {.local_path = "/sync/a.txt", .remote_uid = "u"}));
        EXPECT_FALSE(sync_table::upsert_downloaded(db, {.local_path = "/sync/a.txt", .remote_uid = "u"}));
    });
}

// Paths are bound, never pasted into the statement: quotes, SQL, bytes that
// are not UTF-8 and long paths each find their own row and no other.
TEST_F(SyncTable, HostilePathsAreStoredAndFoundAsTheirBytes) {
    const std::vector<std::string> paths = {
        "/sync/it's.txt",
        "/sync/x'); DELETE FROM rows; --",
        "/sync/\xff\xfe not utf-8",
        "/sync/50% off_",
        "/sync/" + std::string(4000, 'n'),
        "/sync/it''s.txt",
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        put({.local_path = paths[i], .remote_uid = "u" + std::to_string(i), .hash_sha256 = "h" + std::to_string(i)});
    }
    on_db([&](Database& db) {
        EXPECT_EQ(sync_table::count_rows(db).value(), static_cast<std::int64_t>(paths.size()));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sync_table::lookup_hash(db, paths[i]).value(), "h" + std::to_string(i));
            EXPECT_EQ(sync_table::lookup_uid(db, paths[i]).value(), "u" + std::to_string(i));
            const auto row = sync_table::read_row(db, paths[i]).value();
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->local_path, paths[i]);
        }
        EXPECT_EQ(sync_table::lookup_hash(db, "/sync/it").value(), std::nullopt);
    });
}

// The engine writes texts and integers only; a row holding anything else
// (an older build, a hand edit) is read as each lookup says, never thrown on.
TEST_F(SyncTable, ColumnsOfAnotherStorageClassAreReadAsEachLookupSays) {
    using sync_table::Column;
    put({.local_path = "/sync/a.txt",
         .remote_uid = "u",
         .hash_sha256 = "h",
         .size = 1,
         .mtime_local = 5,
         .version_remote = 2,
         .updated_at_remote = "t"});
    // A TEXT column turns numbers into texts: only a blob stays another class.
    test_support::put_odd_value(*state_, "/sync/a.txt", Column::remote_uid, sync_table::Blob{"u"});
    test_support::put_odd_value(*state_, "/sync/a.txt", Column::hash_sha256, sync_table::Blob{"h"});
    test_support::put_odd_value(*state_, "/sync/a.txt", Column::size, std::string("big"));
    test_support::put_odd_value(*state_, "/sync/a.txt", Column::version_remote, sync_table::Real{2.5});
    on_db([](Database& db) {
        // A uid that is not a text is no uid: the push uploads anew.
        EXPECT_EQ(sync_table::lookup_uid_and_hash(db, "/sync/a.txt").value().has_value(), false);
        EXPECT_EQ(sync_table::lookup_uid(db, "/sync/a.txt").value(), std::nullopt);
        EXPECT_EQ(sync_table::lookup_hash(db, "/sync/a.txt").value(), std::nullopt);
        EXPECT_EQ(sync_table::lookup_recorded_entry(db, "/sync/a.txt").value().has_value(), false);
        const auto scanned = sync_table::lookup_size_and_time(db, "/sync/a.txt").value();
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->size, std::nullopt);
        EXPECT_EQ(scanned->mtime_local, 5);
        EXPECT_FALSE(sync_table::read_row(db, "/sync/a.txt").has_value());
    });
    test_support::put_odd_value(*state_, "/sync/a.txt", Column::remote_uid, std::string("u"));
    on_db([](Database& db) {
        const auto looked_up = sync_table::lookup_uid_and_hash(db, "/sync/a.txt").value();
        ASSERT_TRUE(looked_up.has_value());
        EXPECT_EQ(looked_up->hash_sha256, "");
        // The pull downloads an entry whose row it cannot read as written.
        EXPECT_FALSE(sync_table::lookup_version_of_uid(db, "u").has_value());
    });
    on_db([](Database& db) {
        EXPECT_EQ(sync_table::set_column_for_tests(db, "/sync/none", Column::size, nullptr).error(),
                  "no row for /sync/none");
    });
}

}  // namespace
}  // namespace velnor::sync
