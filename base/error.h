#pragma once
// One error value: the text the user sees, and beside it what callers decide
// on (try again or not, forget what was cached): its kind, the OS errno where
// a system call failed, the HTTP status where the service answered. Callers
// decide on those, never on the text; the text is only ever shown, logged or
// extended with the step that failed.
//
// - `Error(text)`: kind `other` (nothing known beyond the text).
// - `prefixed(words)`: the same failure told from one step further out
//   ("list " + "http: …"); kind, errno and status stay.
// - `TRY(expr)`: the value of an expected (nothing for expected<void>), or a
//   return of its error from the enclosing function, converted to that
//   function's error type (GNU statement expression).
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velnor::base {

enum class ErrorKind {
    other,         // nothing known beyond the text
    network,       // no answer: refused, reset, stalled or timed out
    redirect,      // a redirect that cannot be followed (too many, another scheme, a body to send again)
    bad_request,   // a request that cannot be built from what it was given
    http_status,   // the service answered outside 200–299: `status()`
    bad_data,      // an answer or a record that does not read as it must
    refused,       // what the engine itself will not do as asked: send a link, a name that is not
                   // UTF-8, a media type that does not read; fetch a content in the clear
    file_system,   // a local file operation: `os_error()` when the system gave one
    database,      // a statement of the state database
};

class Error {
public:
    Error(std::string text) : text_(std::move(text)) {}
    Error(std::string_view text) : text_(text) {}
    Error(const char* text) : text_(text) {}
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    // A failed system call: `errno` as it was, the text that tells it.
    static Error os(int os_error, std::string text) {
        Error error(ErrorKind::file_system, std::move(text));
        error.os_error_ = os_error;
        return error;
    }
    // An answer of the service outside 200–299.
    static Error http(long status, std::string text) {
        Error error(ErrorKind::http_status, std::move(text));
        error.status_ = status;
        return error;
    }

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    int os_error() const { return os_error_; }  // 0: none
    long status() const { return status_; }     // 0: no answer
    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }

    Error prefixed(std::string_view words) const& {
        Error error = *this;
        error.text_.insert(0, words);
        return error;
    }
    Error prefixed(std::string_view words) && {
        text_.insert(0, words);
        return std::move(*this);
    }

    // Where only the text goes on (a report, a string-typed result).
    operator const std::string&() const { return text_; }

    friend bool operator==(const Error& error, std::string_view text) { return error.text_ == text; }
    friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text_; }

private:
    ErrorKind kind_ = ErrorKind::other;
    std::string text_;
    int os_error_ = 0;
    long status_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace velnor::base

// The value of `expr` (a std::expected), or a return of its error, converted
// to the enclosing function's error type.
#define TRY(expr)                                                      \
    __extension__({                                                    \
        auto&& try_result_ = (expr);                                   \
        if (!try_result_) [[unlikely]]                                 \
            return ::std::unexpected(::std::move(try_result_).error()); \
        *::std::move(try_result_);                                     \
    })
