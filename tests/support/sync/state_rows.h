#pragma once
// Reads and writes of the sync_state table behind the engine's back, for
// setting up a case and checking what a step recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/sync/state.h"

namespace velnor::test_support {

// One sync_state row as stored; a NULL column is none.
struct StateRow {
    std::string local_path;
    std::optional<std::string> remote_uid, hash;
    std::optional<std::int64_t> size, mtime, version_remote;
    std::optional<std::string> updated_at_remote, kind;
};

// Runs `sql` (one or more statements) on the state's database.
inline void exec_sql(sync::SyncState& state, const std::string& sql) {
    state.db->with_lock([&](sync::Database& db) {
        auto done = db.execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
    });
}

// The row of `path`, none when there is none.
inline std::optional<StateRow> read_row(sync::SyncState& state, const std::filesystem::path& path) {
    return state.db->with_lock([&](sync::Database& db) -> std::optional<StateRow> {
        auto statement = db.prepare(
            "SELECT remote_uid, hash_sha256, size, mtime_local, version_remote, updated_at_remote, kind "
            "FROM sync_state WHERE local_path = ?1");
        EXPECT_TRUE(statement.has_value()) << statement.error();
        if (!statement) return std::nullopt;
        EXPECT_TRUE(statement->bind_text(1, path.string()).has_value());
        auto stepped = statement->step();
        EXPECT_TRUE(stepped.has_value()) << stepped.error();
        if (!stepped || !*stepped) return std::nullopt;
        return StateRow{path.string(),
                        statement->column_optional_text(0).value(),
                        statement->column_optional_text(1).value(),
                        statement->column_optional_int64(2).value(),
                        statement->column_optional_int64(3).value(),
                        statement->column_optional_int64(4).value(),
                        statement->column_optional_text(5).value(),
                        statement->column_optional_text(6).value()};
    });
}

}  // namespace velnor::test_support
