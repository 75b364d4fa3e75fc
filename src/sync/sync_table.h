#pragma once
// The `sync_state` table: one row per local path the engine has synced, and
// every statement run on it. No other file holds SQL on this table.
// - Each function runs one statement, prepared, stepped and finalised, on a
//   connection the caller holds under the `db` cell's lock; none begins or
//   ends a transaction.
// - Errors are the library's message (database.h); callers put their step's
//   prefix in front. A lookup tells a statement that failed (an error) from
//   no row (none); how it reads a column of another storage class than the
//   engine writes is said at each lookup.
// Map: the schema · the push's lookup and upsert · the download's lookups
// and upsert · the pull's lookups · the scan's lookup · whole rows (tests,
// benches) · test-only entries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/sync/database.h"

namespace velnor::sync::sync_table {

// The exact text that makes the table and its index when they are missing.
extern const std::string_view kSchemaBatch;
std::expected<void, std::string> create(Database& db);

// ---- the push --------------------------------------------------------------

struct UidAndHash {
    std::string remote_uid;
    std::string hash_sha256;
};
// None for no row and for a uid that is NULL or not a text; a hash that is
// NULL or not a text reads as empty.
std::expected<std::optional<UidAndHash>, std::string> lookup_uid_and_hash(Database& db, std::string_view local_path);

struct UploadedRow {
    std::string_view local_path;
    std::string_view remote_uid;
    std::string_view hash_sha256;
    std::int64_t size = 0;
    std::int64_t mtime_local = 0;
    std::optional<std::int64_t> version_remote;
    std::optional<std::string> updated_at_remote;
};
// Inserts or updates the path's row as an upload the service kept. The
// version columns take the answer's values only when it named both; an
// answer without both leaves them as they are.
std::expected<void, std::string> upsert_uploaded(Database& db, const UploadedRow& row);

// ---- the download ----------------------------------------------------------

// The hash last synced at the path; none for no row and for a hash that is
// NULL or not a text.
std::expected<std::optional<std::string>, std::string> lookup_hash(Database& db, std::string_view local_path);

struct RecordedEntry {
    std::int64_t version_remote = 0;
    std::string updated_at_remote;
};
// The entry the path's row records; none for no row and for a version or
// time that is NULL or of another storage class.
std::expected<std::optional<RecordedEntry>, std::string> lookup_recorded_entry(Database& db,
                                                                               std::string_view local_path);

// Whether the path's row names this uid at this version and time.
std::expected<bool, std::string> path_row_names(Database& db, std::string_view local_path, std::string_view remote_uid,
                                                std::int64_t version, std::string_view updated_at);

struct DownloadedRow {
    std::string_view local_path;
    std::string_view remote_uid;
    std::string_view hash_sha256;
    std::int64_t size = 0;
    std::int64_t mtime_local = 0;
    std::int64_t version_remote = 0;
    std::string_view updated_at_remote;
};
// Inserts or updates the path's row, every column but the kind taken from `row`.
std::expected<void, std::string> upsert_downloaded(Database& db, const DownloadedRow& row);

// ---- the pull --------------------------------------------------------------

struct RemoteVersion {
    std::int32_t version = 0;
    std::string updated_at;
};
// The version and time the row of `remote_uid` records, none for no row. A
// NULL reads as 0 and empty; another storage class, or a version outside
// 32 bits, is an error.
std::expected<std::optional<RemoteVersion>, std::string> lookup_version_of_uid(Database& db,
                                                                               std::string_view remote_uid);

// The uid the path's row names; none for no row and for a uid that is NULL
// or not a text.
std::expected<std::optional<std::string>, std::string> lookup_uid(Database& db, std::string_view local_path);

// Whether a row names this uid at this version and time.
std::expected<bool, std::string> uid_row_names(Database& db, std::string_view remote_uid, std::int64_t version,
                                               std::string_view updated_at);

// ---- the scan --------------------------------------------------------------

struct SizeAndTime {
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime_local;
};
// The path's recorded size and whole-second time, none for no row; a column
// that is NULL or not an integer reads as none.
std::expected<std::optional<SizeAndTime>, std::string> lookup_size_and_time(Database& db, std::string_view local_path);

// ---- whole rows: for tests and benches that set up or check a case ---------

// One row as stored; a NULL column is none.
struct Row {
    std::string local_path;
    std::optional<std::string> remote_uid;
    std::optional<std::string> hash_sha256;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime_local;
    std::optional<std::int64_t> version_remote;
    std::optional<std::string> updated_at_remote;
    std::string kind = "file";
};
// None for no row; a column of another storage class than the row's field
// is an error.
std::expected<std::optional<Row>, std::string> read_row(Database& db, std::string_view local_path);
// Inserts the row, or replaces every column of the path's row.
std::expected<void, std::string> write_row(Database& db, const Row& row);
std::expected<void, std::string> delete_row(Database& db, std::string_view local_path);
std::expected<void, std::string> delete_all_rows(Database& db);
std::expected<std::int64_t, std::string> count_rows(Database& db);

// ---- tests only ------------------------------------------------------------

enum class Column { remote_uid, hash_sha256, size, mtime_local, version_remote, updated_at_remote, kind };
struct Real {
    double value = 0;
};
struct Blob {
    std::string bytes;
};
// A value of any storage class; a text stored in an INTEGER column is kept as
// an integer when it reads as one, as SQLite's column affinity does.
using AnyValue = std::variant<std::nullptr_t, std::int64_t, Real, std::string, Blob>;
// Sets one column of the path's existing row to a value the engine never
// writes there, for a test that proves the engine copes with such a row.
std::expected<void, std::string> set_column_for_tests(Database& db, std::string_view local_path, Column column,
                                                      const AnyValue& value);
// Removes the table, so that every statement on it fails from then on, for a
// test that proves a failed statement is never taken for no row.
std::expected<void, std::string> drop_for_tests(Database& db);

}  // namespace velnor::sync::sync_table
