// The grammar is walked here over nlohmann's lexer, which gives the tokens
// (strings unescaped and checked for UTF-8, numbers converted). Its own
// parser is not used: it stops at a NUL byte as at the end of the text and
// refuses an overflowing number before any handler can say it is skipped.
#include "src/sync/json_reader.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::sync {
namespace {

using Adapter = decltype(nlohmann::detail::input_adapter(std::declval<const char*>(), std::declval<const char*>()));
using Lexer = nlohmann::detail::lexer<nlohmann::json, Adapter>;
using Token = Lexer::token_type;

class Walk {
public:
    Walk(std::string_view text, JsonEvents& events)
        : text_(text), events_(events), lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())) {}

    std::optional<std::string> run() {
        // true: an array is open; false: an object
        std::vector<bool> open;
        Token token = lexer_.scan();
        for (;;) {
            // A value starts at `token`.
            switch (token) {
            case Token::begin_object:
                if (!events_.start_object()) return handler_fault();
                token = lexer_.scan();
                if (token == Token::end_object) {
                    if (!events_.end_object()) return handler_fault();
                    break;
                }
                if (auto fault = member_head(token)) return fault;
                open.push_back(false);
                token = lexer_.scan();
                continue;
            case Token::begin_array:
                if (!events_.start_array()) return handler_fault();
                token = lexer_.scan();
                if (token == Token::end_array) {
                    if (!events_.end_array()) return handler_fault();
                    break;
                }
                open.push_back(true);
                continue;
            case Token::value_string:
                if (!events_.string(lexer_.get_string())) return handler_fault();
                break;
            case Token::value_integer:
                if (!events_.number_integer(lexer_.get_number_integer())) return handler_fault();
                break;
            case Token::value_unsigned:
                if (!events_.number_unsigned(lexer_.get_number_unsigned())) return handler_fault();
                break;
            case Token::value_float:
                if (!events_.number_float(lexer_.get_number_float(), lexer_.get_string())) return handler_fault();
                break;
            case Token::literal_true:
            case Token::literal_false:
                if (!events_.boolean(token == Token::literal_true)) return handler_fault();
                break;
            case Token::literal_null:
                if (!events_.null()) return handler_fault();
                break;
            default: return unexpected(token, "a value");
            }

            // A value has ended: close what it ends, up to the next value.
            for (;;) {
                token = lexer_.scan();
                if (open.empty()) {
                    if (token != Token::end_of_input || at_nul()) return syntax_fault("trailing characters");
                    return std::nullopt;
                }
                if (token == Token::value_separator) {
                    token = lexer_.scan();
                    if (!open.back()) {
                        if (auto fault = member_head(token)) return fault;
                        token = lexer_.scan();
                    }
                    break;
                }
                if (open.back() && token == Token::end_array) {
                    if (!events_.end_array()) return handler_fault();
                } else if (!open.back() && token == Token::end_object) {
                    if (!events_.end_object()) return handler_fault();
                } else {
                    return unexpected(token, open.back() ? "',' or ']'" : "',' or '}'");
                }
                open.pop_back();
            }
        }
    }

private:
    // A member's key and its colon, `token` being the key.
    std::optional<std::string> member_head(Token token) {
        if (token != Token::value_string) return unexpected(token, "a string key");
        if (!events_.key(lexer_.get_string())) return handler_fault();
        token = lexer_.scan();
        if (token != Token::name_separator) return unexpected(token, "':'");
        return std::nullopt;
    }

    // The lexer ends its tokens at a NUL byte as at the end; only the count of
    // bytes read tells them apart (the end is read one past the last byte).
    bool at_nul() const { return lexer_.get_position().chars_read_total <= text_.size(); }

    std::optional<std::string> unexpected(Token token, std::string_view expected) {
        if (token == Token::parse_error) return syntax_fault(lexer_.get_error_message());
        std::string_view found = Lexer::token_type_name(token);
        if (token == Token::end_of_input) found = at_nul() ? "a NUL byte" : "the end of the text";
        return syntax_fault("expected " + std::string(expected) + ", found " + std::string(found));
    }

    std::optional<std::string> syntax_fault(std::string_view what) const { return placed(std::string(what)); }
    std::optional<std::string> handler_fault() const { return placed(std::move(events_.fault)); }

    std::string placed(std::string what) const {
        const auto at = lexer_.get_position();
        return what + " at line " + std::to_string(at.lines_read + 1) + " column " +
               std::to_string(at.chars_read_current_line);
    }

    std::string_view text_;
    JsonEvents& events_;
    Lexer lexer_;
};

}  // namespace

std::expected<void, std::string> read_json(std::string_view text, JsonEvents& events) {
    if (auto fault = Walk(text, events).run()) return std::unexpected(std::move(*fault));
    return {};
}

}  // namespace velnor::sync
