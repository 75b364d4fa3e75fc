/*
 * Checks two text helpers of the plugins. lossy_utf8 must keep valid UTF-8 and put U+FFFD in place
 * of invalid sequences. base64 must round-trip any bytes, including NUL and high bytes, and refuse
 * input of the wrong length or alphabet.
 */
#include <gtest/gtest.h>

#include "framework/plugins/args.h"
#include "framework/plugins/base64.h"

namespace velnor::fw::plugins {
namespace {

TEST(PluginText, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, text;
    };
    // Overlong, surrogate and out-of-range forms give one replacement per byte. A sequence cut
    // short at the end gives one replacement for all its bytes, and an embedded NUL passes
    // through.
    const Case cases[] = {
        {"plain", "plain"},
        {"Citt\xC3\xA0 \xF0\x9F\x98\x80", "Citt\xC3\xA0 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC0\xAF", fffd + fffd},          // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"end\xE2\x82", "end" + fffd},  // cut short: one for the whole subpart
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
}

TEST(PluginText, Base64RoundTripsAndRejectsGarbage) {
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\0\xff\x10\x80", 4)}) {
        auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(base64_encode("hi"), "aGk=");
    // Decoding needs padding: aGk, the unpadded form of aGk=, is refused for its length. An =
    // before the end counts as a wrong character.
    EXPECT_EQ(base64_decode("aGk").error(), "invalid base64: length is not a multiple of 4");
    EXPECT_EQ(base64_decode("a*k=").error(), "invalid base64: unexpected character");
    EXPECT_EQ(base64_decode("a=k=").error(), "invalid base64: unexpected character");
}

}  // namespace
}  // namespace velnor::fw::plugins
