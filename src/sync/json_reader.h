#pragma once
// One pass over a JSON text (RFC 8259, UTF-8), handing every value to a
// handler as it is read, without building a document.
//
// Stricter than nlohmann's own parser where that one cuts or gives up early:
// a NUL byte is a byte like any other (nlohmann takes it for the end of the
// text, so `{}\0junk` would read as `{}`), and a number too large for a double
// is handed over as infinity for the handler to judge (nlohmann fails the
// whole text, even where the handler skips the value). Only JSON white space
// may follow the value; a byte-order mark is the handler's business.
// Nesting is not limited here; a handler that keeps values bounds it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::sync {

class JsonEvents {
public:
    virtual ~JsonEvents() = default;

    // Each returns false to end the read; the handler then leaves its text in `fault`.
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool number_integer(std::int64_t value) = 0;
    virtual bool number_unsigned(std::uint64_t value) = 0;
    // `value` is infinite when the number is out of a double's range; `text` is as written.
    virtual bool number_float(double value, const std::string& text) = 0;
    virtual bool string(std::string& value) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string& key) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

    std::string fault;

protected:
    bool fail(std::string text) {
        fault = std::move(text);
        return false;
    }
};

// Succeeds when the text was read to its end; otherwise the error is the
// fault (the handler's or a syntax fault) followed by " at line L column C".
std::expected<void, std::string> read_json(std::string_view text, JsonEvents& events);

}  // namespace velnor::sync
