/*
 * Wraps one SQLite connection and the statements prepared on it, turning each library failure into
 * a std::expected error text. A Database is made by open, which also sets result codes and the
 * busy time-out; prepare hands out a Statement that is bound, stepped and read through its own
 * methods. A Statement reports errors from the connection that owns it, so it must not outlive
 * that connection.
 */
#include "src/sync/database.h"

#include <sqlite3.h>

namespace velnor::sync {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// SQLite waits up to this long for another connection's lock before the call fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

void Database::Closer::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::expected<Database, std::string> Database::open(const std::string& path_utf8) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_utf8.c_str(), &raw, kOpenFlags, nullptr);
    // The handle is owned even when opening failed: it carries the message.
    Database database(raw);
    if (rc != SQLITE_OK) {
        // raw stays null only when SQLite could not even allocate a handle, so the text then comes
        // from the result code alone.
        return std::unexpected(raw != nullptr ? database.error_message() : std::string(sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    return database;
}

std::expected<void, std::string> Database::execute_batch(std::string_view sql) {
    const std::string text(sql);
    // sqlite3_exec runs the statements of the text in turn and stops at the first failure;
    // statements before it stay applied.
    if (sqlite3_exec(connection_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(error_message());
    }
    return {};
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The explicit byte length lets a string_view without a terminating NUL be compiled; only the
    // first statement in the text is compiled.
    const int rc = sqlite3_prepare_v2(connection_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Wrapped before rc is checked so a handle left by a failed prepare is finalised on every
    // return.
    Statement statement(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_message());
    // Text holding only blanks or comments compiles to no statement with SQLITE_OK; refusing it
    // keeps a Statement from holding null.
    if (raw == nullptr) return std::unexpected(std::string("empty statement"));
    return statement;
}

std::int64_t Database::changes() const { return sqlite3_changes64(connection_.get()); }

std::string Database::error_message() const { return sqlite3_errmsg(connection_.get()); }

std::string Statement::error_message() const { return sqlite3_errmsg(sqlite3_db_handle(statement_.get())); }

std::expected<void, std::string> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as this returns.
    if (sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return std::unexpected(error_message());
    }
    return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) return std::unexpected(error_message());
    return {};
}

std::expected<void, std::string> Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_.get(), index) != SQLITE_OK) return std::unexpected(error_message());
    return {};
}

std::expected<void, std::string> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

std::expected<void, std::string> Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as SQLITE_BUSY after the time-out, becomes the connection's message.
    return std::unexpected(error_message());
}

std::expected<std::optional<std::int64_t>, std::string> Statement::column_optional_int64(int index) const {
    // The storage class is checked first, so a REAL 1.5 or the text "7" gives an error rather than
    // 1 or 7.
    switch (sqlite3_column_type(statement_.get(), index)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return sqlite3_column_int64(statement_.get(), index);
        default:
            return std::unexpected("column " + std::to_string(index) + " is not an integer");
    }
}

std::expected<std::optional<std::string>, std::string> Statement::column_optional_text(int index) const {
    switch (sqlite3_column_type(statement_.get(), index)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
            // The length is read after the text pointer, and the string is built from it, so
            // embedded NUL bytes are kept.
            const int size = sqlite3_column_bytes(statement_.get(), index);
            return std::string(text, static_cast<std::size_t>(size));
        }
        default:
            return std::unexpected("column " + std::to_string(index) + " is not a text");
    }
}

}  // namespace velnor::sync
