// What goes to the page is always UTF-8 text, whatever bytes a value holds.
#include <glib.h>
#include <gtest/gtest.h>

#include "framework/invoke/json_text.h"

namespace velnor::fw {
namespace {

// Each case pairs a value with the exact text expected; "caf\xE9" has a lone non-UTF-8 byte that
// becomes one U+FFFD, while "\xC3\x28" is a lead byte followed by "(", so only the lead byte is
// replaced and "(" stays.
TEST(JsonText, NeverThrowsAndReplacesBytesThatAreNotUtf8) {
    struct Case {
        Json value;
        std::string text;
    } cases[] = {
        {Json("caf\xE9"), "\"caf\uFFFD\""},
        {Json({{"x-name", "caf\xE9"}}), "{\"x-name\":\"caf\uFFFD\"}"},
        {Json({{"\xFF", 1}}), "{\"\uFFFD\":1}"},
        {Json("/home/u/\xC3\x28.txt"), "\"/home/u/\uFFFD(.txt\""},
        {Json("é and \xF0\x9F\x98\x80 stay"), "\"é and \xF0\x9F\x98\x80 stay\""},
        {Json(std::string("nul\0inside", 10)), "\"nul\\u0000inside\""},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_NO_THROW(text = json_text(c.value));
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
    }
}

TEST(JsonText, HandsOnValidTextAsItStandsAndRepairsTheRest) {
    // Valid text keeps its bytes and even its key order, so utf8_text does no reparsing.
    EXPECT_EQ(utf8_text("{\"b\":1,\"a\":2}"), "{\"b\":1,\"a\":2}");
    EXPECT_EQ(utf8_text("{\"path\":\"caf\xE9\"}"), "{\"path\":\"caf\uFFFD\"}");
}

}  // namespace
}  // namespace velnor::fw
