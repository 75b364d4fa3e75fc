/*
 * Holds every SQL statement run on the sync_state table and wraps each in a function that prepares
 * it on the caller's Database, binds its arguments to ?1, ?2, … in order, steps it once and hands
 * back the outcome as std::expected. All of them share one path: `prepared` stops at the first
 * failed bind, `has_row` returns whether the step produced a row, and `run` keeps only the step's
 * error. Most lookups read columns through `lenient`, so a column of another storage class counts
 * as NULL. `lookup_version_of_uid` and `read_row` instead pass such column errors up to the
 * caller.
 */
#include "src/sync/sync_table.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace velnor::sync::sync_table {

// local_path is the primary key that every ON CONFLICT(local_path) below targets. remote_uid is
// UNIQUE, so an insert or upsert naming a uid that another path's row already holds fails with the
// library's error instead of replacing that row.
const std::string_view kSchemaBatch = R"(
            CREATE TABLE IF NOT EXISTS sync_state (
                local_path        TEXT PRIMARY KEY,
                remote_uid        TEXT UNIQUE,
                hash_sha256       TEXT,
                size              INTEGER,
                mtime_local       INTEGER,
                version_remote    INTEGER,
                updated_at_remote TEXT,
                kind              TEXT NOT NULL DEFAULT 'file'
            );
            CREATE INDEX IF NOT EXISTS idx_sync_state_uid ON sync_state(remote_uid);
            )";

namespace {

constexpr std::string_view kUidAndHash = "SELECT remote_uid, hash_sha256 FROM sync_state WHERE local_path = ?1";

// The version columns take what the upload's answer named, so that the next
// pull knows the entry as ours; an answer without both leaves them as they are.
constexpr std::string_view kUpsertUploaded =
    "INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
    "updated_at_remote, kind)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'file')\n"
    "                 ON CONFLICT(local_path) DO UPDATE SET remote_uid=excluded.remote_uid, "
    "hash_sha256=excluded.hash_sha256, size=excluded.size, mtime_local=excluded.mtime_local, "
    "version_remote=COALESCE(excluded.version_remote, version_remote), "
    "updated_at_remote=COALESCE(excluded.updated_at_remote, updated_at_remote)";

constexpr std::string_view kHash = "SELECT hash_sha256 FROM sync_state WHERE local_path = ?1";

constexpr std::string_view kRecordedEntry =
    "SELECT remote_uid, version_remote, updated_at_remote FROM sync_state WHERE local_path = ?1";

// Every column is compared with =, and NULL = x is never true, so a row whose version or time is
// NULL never counts as naming the entry.
constexpr std::string_view kPathRowNames =
    "SELECT 1 FROM sync_state WHERE local_path = ?1 AND remote_uid = ?2 AND version_remote = ?3 "
    "AND updated_at_remote = ?4";

// Unlike kUpsertUploaded, this overwrites both version columns unconditionally. On update it
// leaves kind as stored; on insert kind is 'file'.
constexpr std::string_view kUpsertDownloaded =
    "INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
    "updated_at_remote, kind)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'file')\n"
    "                 ON CONFLICT(local_path) DO UPDATE SET remote_uid=excluded.remote_uid, "
    "hash_sha256=excluded.hash_sha256, size=excluded.size, mtime_local=excluded.mtime_local, "
    "version_remote=excluded.version_remote, updated_at_remote=excluded.updated_at_remote";

// A NULL uid never equals ?1, and remote_uid is UNIQUE, so this steps over at most one row.
constexpr std::string_view kVersionOfUid =
    "SELECT version_remote, updated_at_remote FROM sync_state WHERE remote_uid = ?1";

constexpr std::string_view kUid = "SELECT remote_uid FROM sync_state WHERE local_path = ?1";

constexpr std::string_view kUidRowNames =
    "SELECT 1 FROM sync_state WHERE remote_uid = ?1 AND version_remote = ?2 AND updated_at_remote = ?3";

constexpr std::string_view kSizeAndTime = "SELECT size, mtime_local FROM sync_state WHERE local_path = ?1";

// The column order here fixes the indexes 0 to 6 that read_row reads.
constexpr std::string_view kReadRow =
    "SELECT remote_uid, hash_sha256, size, mtime_local, version_remote, updated_at_remote, kind "
    "FROM sync_state WHERE local_path = ?1";

// Unlike the two upserts, this also replaces kind and binds each column exactly as the Row holds
// it, an empty optional included.
constexpr std::string_view kWriteRow =
    "INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
    "updated_at_remote, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "                 ON CONFLICT(local_path) DO UPDATE SET remote_uid=excluded.remote_uid, "
    "hash_sha256=excluded.hash_sha256, size=excluded.size, mtime_local=excluded.mtime_local, "
    "version_remote=excluded.version_remote, updated_at_remote=excluded.updated_at_remote, kind=excluded.kind";

constexpr std::string_view kDeleteRow = "DELETE FROM sync_state WHERE local_path = ?1";
constexpr std::string_view kDeleteAllRows = "DELETE FROM sync_state";
constexpr std::string_view kCountRows = "SELECT count(*) FROM sync_state";
constexpr std::string_view kDropTable = "DROP TABLE sync_state";

using Bound = std::expected<void, std::string>;

// The overload is chosen by the argument's type. A std::string argument would be ambiguous between
// string_view and optional<string>, so callers convert plain strings to string_view first.
Bound bind_one(Statement& statement, int index, std::string_view text) { return statement.bind_text(index, text); }
Bound bind_one(Statement& statement, int index, std::int64_t value) { return statement.bind_int64(index, value); }
Bound bind_one(Statement& statement, int index, const std::optional<std::string>& text) {
    return statement.bind_optional_text(index, text);
}
Bound bind_one(Statement& statement, int index, std::optional<std::int64_t> value) {
    return statement.bind_optional_int64(index, value);
}

// The statement prepared with `values` bound to ?1, ?2, … in order.
template <class... Values>
std::expected<Statement, std::string> prepared(Database& db, std::string_view sql, const Values&... values) {
    // `bound` starts holding a value. Each fold step binds only while `bound` still holds one, so
    // the first failed bind keeps its error and skips the rest. For example, with three values
    // where ?2 fails, ?3 is never bound. The pre-increment gives the first value index 1.
    auto statement = db.prepare(sql);
    if (!statement) return statement;
    Bound bound;
    int index = 0;
    ((bound = bound ? bind_one(*statement, ++index, values) : bound), ...);
    if (!bound) return std::unexpected(bound.error());
    return statement;
}

// Prepares, binds and steps once: true when a row came.
template <class... Values>
std::expected<bool, std::string> has_row(Database& db, std::string_view sql, const Values&... values) {
    auto statement = prepared(db, sql, values...);
    if (!statement) return std::unexpected(statement.error());
    return statement->step();
}

// Prepares, binds and runs a statement that gives no row.
template <class... Values>
std::expected<void, std::string> run(Database& db, std::string_view sql, const Values&... values) {
    auto statement = prepared(db, sql, values...);
    if (!statement) return std::unexpected(statement.error());
    // The step's row flag is dropped; only a failed step is an error here.
    if (auto done = statement->step(); !done) return std::unexpected(done.error());
    return {};
}

// A column read where another storage class counts as NULL.
template <class T>
std::optional<T> lenient(std::expected<std::optional<T>, std::string> column) {
    // The column's error text is discarded, so a read error and a real NULL both come out as none.
    return column.value_or(std::nullopt);
}

std::string_view column_name(Column column) {
    switch (column) {
    case Column::remote_uid: return "remote_uid";
    case Column::hash_sha256: return "hash_sha256";
    case Column::size: return "size";
    case Column::mtime_local: return "mtime_local";
    case Column::version_remote: return "version_remote";
    case Column::updated_at_remote: return "updated_at_remote";
    case Column::kind: return "kind";
    }
    // Reached only by a Column value outside the enumerators; it falls back to "kind".
    return "kind";
}

}  // namespace

// The batch uses IF NOT EXISTS, so running it on an existing database leaves the table and its
// index as they are.
std::expected<void, std::string> create(Database& db) { return db.execute_batch(kSchemaBatch); }

std::expected<std::optional<UidAndHash>, std::string> lookup_uid_and_hash(Database& db, std::string_view local_path) {
    auto statement = prepared(db, kUidAndHash, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<UidAndHash>{};
    auto uid = lenient(statement->column_optional_text(0));
    // The row exists, but a NULL or non-text uid still gives none, so the caller treats the path
    // as unsynced. The hash falls back to empty below.
    if (!uid) return std::optional<UidAndHash>{};
    return UidAndHash{std::move(*uid), lenient(statement->column_optional_text(1)).value_or(std::string())};
}

std::expected<void, std::string> upsert_uploaded(Database& db, const UploadedRow& row) {
    // Both version values are bound only when the answer named both; otherwise both go in as
    // empty, and the COALESCE keeps the row's stored values. For example, version 3 with no time
    // leaves the stored version and time unchanged, and an insert leaves both NULL.
    const bool versioned = row.version_remote && row.updated_at_remote;
    return run(db, kUpsertUploaded, row.local_path, row.remote_uid, row.hash_sha256, row.size, row.mtime_local,
               versioned ? row.version_remote : std::nullopt,
               versioned ? row.updated_at_remote : std::optional<std::string>{});
}

std::expected<std::optional<std::string>, std::string> lookup_hash(Database& db, std::string_view local_path) {
    auto statement = prepared(db, kHash, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return lenient(statement->column_optional_text(0));
}

std::expected<std::optional<RecordedEntry>, std::string> lookup_recorded_entry(Database& db,
                                                                               std::string_view local_path) {
    auto statement = prepared(db, kRecordedEntry, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RecordedEntry>{};
    auto version = lenient(statement->column_optional_int64(1));
    auto updated_at = lenient(statement->column_optional_text(2));
    // Both version and time must be present; if either is missing, the entry counts as unrecorded
    // rather than partly known.
    if (!version || !updated_at) return std::optional<RecordedEntry>{};
    return RecordedEntry{*version, std::move(*updated_at)};
}

std::expected<bool, std::string> path_row_names(Database& db, std::string_view local_path, std::string_view remote_uid,
                                                std::int64_t version, std::string_view updated_at) {
    return has_row(db, kPathRowNames, local_path, remote_uid, version, updated_at);
}

std::expected<void, std::string> upsert_downloaded(Database& db, const DownloadedRow& row) {
    return run(db, kUpsertDownloaded, row.local_path, row.remote_uid, row.hash_sha256, row.size, row.mtime_local,
               row.version_remote, row.updated_at_remote);
}

std::expected<std::optional<RemoteVersion>, std::string> lookup_version_of_uid(Database& db,
                                                                               std::string_view remote_uid) {
    auto statement = prepared(db, kVersionOfUid, remote_uid);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RemoteVersion>{};
    auto version = statement->column_optional_int64(0);
    // Unlike the lenient lookups, a column read error is passed up. A NULL version becomes 0.
    if (!version) return std::unexpected(version.error());
    const std::int64_t value = version->value_or(0);
    // The range check is done on the 64-bit value before narrowing. For example, 2147483648
    // exceeds the int32 maximum 2147483647 and yields an error instead of wrapping.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(std::string("version_remote out of range"));
    }
    auto updated_at = statement->column_optional_text(1);
    if (!updated_at) return std::unexpected(updated_at.error());
    return RemoteVersion{static_cast<std::int32_t>(value), updated_at->value_or(std::string{})};
}

std::expected<std::optional<std::string>, std::string> lookup_uid(Database& db, std::string_view local_path) {
    auto statement = prepared(db, kUid, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return lenient(statement->column_optional_text(0));
}

std::expected<bool, std::string> uid_row_names(Database& db, std::string_view remote_uid, std::int64_t version,
                                               std::string_view updated_at) {
    return has_row(db, kUidRowNames, remote_uid, version, updated_at);
}

std::expected<std::optional<SizeAndTime>, std::string> lookup_size_and_time(Database& db, std::string_view local_path) {
    auto statement = prepared(db, kSizeAndTime, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SizeAndTime>{};
    // Each column is lenient on its own. A row with a NULL size and an integer mtime gives a size
    // of none and an mtime with a value.
    return SizeAndTime{lenient(statement->column_optional_int64(0)), lenient(statement->column_optional_int64(1))};
}

std::expected<std::optional<Row>, std::string> read_row(Database& db, std::string_view local_path) {
    auto statement = prepared(db, kReadRow, local_path);
    if (!statement) return std::unexpected(statement.error());
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::optional<Row>{};
    // The other fields keep their defaults until the column reads below overwrite them.
    Row row{.local_path = std::string(local_path)};
    auto uid = statement->column_optional_text(0);
    auto hash = statement->column_optional_text(1);
    auto size = statement->column_optional_int64(2);
    auto mtime = statement->column_optional_int64(3);
    auto version = statement->column_optional_int64(4);
    auto updated_at = statement->column_optional_text(5);
    auto kind = statement->column_optional_text(6);
    // All seven columns are read before any is checked, and the first error in column order is
    // returned.
    for (const std::string* error : {uid ? nullptr : &uid.error(), hash ? nullptr : &hash.error(),
                                     size ? nullptr : &size.error(), mtime ? nullptr : &mtime.error(),
                                     version ? nullptr : &version.error(), updated_at ? nullptr : &updated_at.error(),
                                     kind ? nullptr : &kind.error()}) {
        if (error) return std::unexpected(*error);
    }
    row.remote_uid = std::move(*uid);
    row.hash_sha256 = std::move(*hash);
    row.size = *size;
    row.mtime_local = *mtime;
    row.version_remote = *version;
    row.updated_at_remote = std::move(*updated_at);
    // A NULL kind reads as an empty string, not as the struct's default "file".
    row.kind = kind->value_or(std::string());
    return row;
}

std::expected<void, std::string> write_row(Database& db, const Row& row) {
    // local_path and kind are converted to string_view so that the text overload of bind_one is
    // picked.
    return run(db, kWriteRow, std::string_view(row.local_path), row.remote_uid, row.hash_sha256, row.size,
               row.mtime_local, row.version_remote, row.updated_at_remote, std::string_view(row.kind));
}

std::expected<void, std::string> delete_row(Database& db, std::string_view local_path) {
    return run(db, kDeleteRow, local_path);
}

std::expected<void, std::string> delete_all_rows(Database& db) { return run(db, kDeleteAllRows); }

// count(*) always yields exactly one row, so the step's row flag is not checked. A NULL count
// reads as 0.
std::expected<std::int64_t, std::string> count_rows(Database& db) {
    auto statement = db.prepare(kCountRows);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    auto count = statement->column_optional_int64(0);
    if (!count) return std::unexpected(count.error());
    return count->value_or(0);
}

std::expected<void, std::string> set_column_for_tests(Database& db, std::string_view local_path, Column column,
                                                      const AnyValue& value) {
    // The column's name comes from the enum, never from the caller's text.
    const auto sql = [&](std::string_view expression) {
        // Only the column name is formatted into the SQL, and only from column_name. local_path
        // and the value are bound as ?1 and ?2.
        return fmt::format("UPDATE sync_state SET {} = {} WHERE local_path = ?1", column_name(column), expression);
    };
    auto done = std::visit(
        [&](const auto& held) -> std::expected<void, std::string> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                // NULL is written into the SQL text itself, so only ?1 is bound.
                return run(db, sql("NULL"), local_path);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return run(db, sql("?2"), local_path, held);
            } else if constexpr (std::is_same_v<T, Real>) {
                // No bind_one overload takes a double, so the value is formatted with fmt "{}" and
                // bound as text, then SQL casts it. For example, 1.5 binds as "1.5" and is stored
                // as REAL 1.5.
                return run(db, sql("CAST(?2 AS REAL)"), local_path, std::string_view(fmt::format("{}", held.value)));
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Bound as text. As the header says, a numeric text in an INTEGER column is kept
                // as an integer by the column's affinity.
                return run(db, sql("?2"), local_path, std::string_view(held));
            } else {
                // The bytes are bound as text and cast to BLOB in SQL, so the stored value has the
                // blob storage class.
                return run(db, sql("CAST(?2 AS BLOB)"), local_path, std::string_view(held.bytes));
            }
        },
        value);
    if (!done) return done;
    // changes() counts rows touched by the UPDATE just run. Zero means no row has this local_path,
    // and that is reported as an error instead of a silent success.
    if (db.changes() == 0) return std::unexpected("no row for " + std::string(local_path));
    return {};
}

// Uses execute_batch with no IF EXISTS, so calling this a second time fails.
std::expected<void, std::string> drop_for_tests(Database& db) { return db.execute_batch(kDropTable); }

}  // namespace velnor::sync::sync_table
