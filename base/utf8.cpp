/*
 * Turns bytes into valid UTF-8. repair_utf8 asks sequence_length how many leading bytes form one
 * valid sequence and copies them, or it appends one replacement for the maximal invalid subpart
 * that sequence_length reports and skips those bytes. Each step consumes at least one byte, so the
 * loop always ends.
 */
#include "base/utf8.h"

#include <cstdint>

namespace velnor::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the front of `rest`, or, when it is
// invalid, the negated length of its maximal subpart (at least 1).
int sequence_length(std::string_view rest) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    int length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // These bounds on the second byte shut out overlong forms (E0, F0), UTF-16 surrogates (ED)
        // and code points past U+10FFFF (F4), as the UTF-8 standard requires.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A truncated or broken sequence ends its subpart before byte i. For example, E2 82
        // followed by the end of input gives -2, so both bytes become one replacement.
        if (static_cast<std::size_t>(i) >= rest.size()) return -i;
        const std::uint8_t next = byte(static_cast<std::size_t>(i));
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xBF;
        if (next < min || next > max) return -i;
    }
    return length;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text.append(kReplacement);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

}  // namespace velnor::base
