#pragma once
// A thin owner of one SQLite connection and its statements.
// - Database::open: read-write, create, URI names, no per-connection mutex,
//   extended result codes, 5000 ms busy time-out, no pragma. The connection is
//   not thread safe: use it only under the `db` cell's lock.
// - Each statement is prepared when it is run and finalised when its
//   Statement goes; a Statement must not outlive its Database.
// - Errors are the library's own message (sqlite3_errmsg); callers put their
//   step's prefix in front ("sqlite upsert: {}").
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velnor::sync {

class Statement {
public:
    // Parameters are numbered from 1, as in "?1".
    std::expected<void, std::string> bind_text(int index, std::string_view text);
    std::expected<void, std::string> bind_int64(int index, std::int64_t value);
    std::expected<void, std::string> bind_null(int index);
    std::expected<void, std::string> bind_optional_text(int index, const std::optional<std::string>& text);
    std::expected<void, std::string> bind_optional_int64(int index, std::optional<std::int64_t> value);

    // True when a row is ready, false when the statement has run to its end.
    std::expected<bool, std::string> step();

    // Columns of the current row, numbered from 0. A NULL gives none; a value
    // of another storage class is an error (nothing is converted).
    std::expected<std::optional<std::int64_t>, std::string> column_optional_int64(int index) const;
    std::expected<std::optional<std::string>, std::string> column_optional_text(int index) const;

private:
    friend class Database;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    std::string error_message() const;

    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

class Database {
public:
    static std::expected<Database, std::string> open(const std::string& path_utf8);

    std::expected<void, std::string> execute_batch(std::string_view sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::string error_message() const;

private:
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    explicit Database(sqlite3* connection) : connection_(connection) {}

    std::unique_ptr<sqlite3, Closer> connection_;
};

}  // namespace velnor::sync
