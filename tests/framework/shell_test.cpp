#include <gtest/gtest.h>

#include "framework/plugins/plugins.h"
#include "framework/plugins/shell_scope.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;

constexpr std::size_t mebibyte = 1024 * 1024;

TEST(ShellScope, AdmitsMailTelAndWebAddressesWithAWordAfterTheScheme) {
    struct Case {
        std::string address;
        bool admitted;
    };
    const Case cases[] = {
        {"https://drive.example.com/x", true},
        {"http://127.0.0.1:8787/registrati", true},
        {"mailto:someone@example.com", true},
        {"tel:+39", false},  // no word character after the scheme
        {"tel:06 1234", true},
        {"https://_x", true},
        {"https://ab", true},
        {"https://a", false},  // a word and at least one more character
        {"https://", false},
        {"https://.example", false},
        {"https://a\nb", false},
        {"https://ab\r", false},
        {"https://ab\tc d", true},
        {"https://\xC3\xA9t\xC3\xA9", false},
        {"https://a\xC3\xA9", true},
        {std::string("https://ab\0c", 12), false},  // a C string would cut it short
        {"HTTPS://example.com", false},
        {"https:/example.com", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto", false},
        {"", false},
        {"https://" + std::string(mebibyte, 'a'), true},
        {"https://" + std::string(mebibyte, 'a') + "\n", false},
        {"mailto:" + std::string(mebibyte, '.'), false},
        {"tel:1" + std::string(mebibyte, '.'), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plugins::shell_open_admitted(c.address), c.admitted) << c.address.substr(0, 40);
}

// 40,000 characters used to overflow the stack of a recursive match.
TEST(ShellPlugin, AMebibyteAddressIsAnsweredNotACrash) {
    testing::TestHost host{std::filesystem::temp_directory_path()};
    PluginPtr shell = make_shell_plugin();
    const std::string refused = "https://" + std::string(mebibyte, 'a') + "\n";
    auto result = call(*shell, host, request("open", {{"path", refused}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "scope not allowed: shell open " + refused);
}

}  // namespace
}  // namespace velnor::fw
