#pragma once
// Reads and writes of the engine's table behind its back, through the
// table's own functions (sync_table.h), for setting up a case and checking
// what a step recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/sync/state.h"
#include "src/sync/sync_table.h"

namespace velnor::test_support {

// One row as stored; a NULL column is none.
struct StateRow {
    std::string local_path;
    std::optional<std::string> remote_uid, hash;
    std::optional<std::int64_t> size, mtime, version_remote;
    std::optional<std::string> updated_at_remote, kind;
};

// Inserts the row, or replaces every column of the path's row.
inline void put_row(sync::SyncState& state, const sync::sync_table::Row& row) {
    state.db->with_lock([&](sync::Database& db) {
        auto done = sync::sync_table::write_row(db, row);
        ASSERT_TRUE(done.has_value()) << row.local_path << ": " << done.error();
    });
}

inline void delete_all_rows(sync::SyncState& state) {
    state.db->with_lock([&](sync::Database& db) {
        auto done = sync::sync_table::delete_all_rows(db);
        ASSERT_TRUE(done.has_value()) << done.error();
    });
}

// A row the engine never writes: one column of the path's row holds `value`.
inline void put_odd_value(sync::SyncState& state, const std::filesystem::path& path, sync::sync_table::Column column,
                          const sync::sync_table::AnyValue& value) {
    state.db->with_lock([&](sync::Database& db) {
        auto done = sync::sync_table::set_column_for_tests(db, path.string(), column, value);
        ASSERT_TRUE(done.has_value()) << path << ": " << done.error();
    });
}

// Every statement on the table fails from here on ("no such table").
inline void break_table(sync::SyncState& state) {
    state.db->with_lock([&](sync::Database& db) {
        auto done = sync::sync_table::drop_for_tests(db);
        ASSERT_TRUE(done.has_value()) << done.error();
    });
}

// The row of `path`, none when there is none.
inline std::optional<StateRow> read_row(sync::SyncState& state, const std::filesystem::path& path) {
    return state.db->with_lock([&](sync::Database& db) -> std::optional<StateRow> {
        auto row = sync::sync_table::read_row(db, path.string());
        EXPECT_TRUE(row.has_value()) << row.error();
        if (!row || !*row) return std::nullopt;
        return StateRow{(*row)->local_path,     (*row)->remote_uid,     (*row)->hash_sha256,
                        (*row)->size,           (*row)->mtime_local,    (*row)->version_remote,
                        (*row)->updated_at_remote, (*row)->kind};
    });
}

}  // namespace velnor::test_support
