/*
 * Parses and prints the package's version as exactly three dot-separated decimal numbers with
 * nothing before, between or after them; text() writes back the same form, so a parsed "1.2.3"
 * prints as "1.2.3".
 */
#include "framework/app/app_context.h"

#include <charconv>

namespace velnor::fw {

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    SemVer out;
    unsigned* parts[] = {&out.major, &out.minor, &out.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::unexpected("invalid version: " + std::string(text));
            ++at;
        }
        // Leading zeros are not allowed in a version number.
        if (at != end && *at == '0' && at + 1 != end && at[1] >= '0' && at[1] <= '9')
            return std::unexpected("invalid version: " + std::string(text));
        // from_chars into an unsigned rejects an empty part, a sign or a value too large for
        // unsigned, so "1..3", "1.-2.3" and "1.2.99999999999" all fail here.
        auto [next, ec] = std::from_chars(at, end, *parts[i]);
        if (ec != std::errc{}) return std::unexpected("invalid version: " + std::string(text));
        at = next;
    }
    // Trailing text after the third number is refused, so "1.2.3-beta" is invalid.
    if (at != end) return std::unexpected("invalid version: " + std::string(text));
    return out;
}

std::string SemVer::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace velnor::fw
