/*
 * Checks the shell plugin's open command. It checks which addresses shell_open_admitted lets
 * through, that refused addresses and execute never reach the desktop, and that a mebibyte-long
 * address is answered with an error. The plugin tests run against one FakeDesktop made for the
 * suite; its recorder log shows what reached the default handler.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/plugins/plugins.h"
#include "framework/plugins/shell_scope.h"
#include "support/fake_desktop.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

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

class ShellTest : public ::testing::Test {
protected:
    // Made once for the suite, so the XDG variables are set before the first open.
    static void SetUpTestSuite() { desktop_ = new testing::FakeDesktop(); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    static inline testing::FakeDesktop* desktop_ = nullptr;
    testing::TestHost host{std::filesystem::temp_directory_path()};
    PluginPtr shell = make_shell_plugin();
};

TEST_F(ShellTest, OpensAdmittedAddressesAndRefusesTheRest) {
    // The log is counted first, so the test can show that neither refusal adds a line. The 200 ms
    // pause gives a handler launched by mistake time to write one.
    const std::size_t before = desktop_->opened().size();
    auto refused = call(*shell, host, request("open", {{"path", "file:///etc/passwd"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "scope not allowed: shell open file:///etc/passwd");
    auto execute = call(*shell, host, request("execute", {{"program", "sh"}}));
    ASSERT_FALSE(execute);
    EXPECT_EQ(execute.error(), "plugin:shell|execute is not available on this platform");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(desktop_->opened().size(), before);

    auto opened = call(*shell, host, request("open", {{"path", "https://shell.example/x"}}));
    ASSERT_TRUE(opened) << text_of(opened);
    // opened waits until the log holds one line more than before; the newest line must be the
    // address passed.
    EXPECT_EQ(desktop_->opened(before + 1).back(), "https://shell.example/x");
}

// A 40,000-character address used to overflow the stack of a recursive match.
TEST_F(ShellTest, AMebibyteAddressIsAnsweredNotACrash) {
    const std::string refused = "https://" + std::string(mebibyte, 'a') + "\n";
    auto result = call(*shell, host, request("open", {{"path", refused}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "scope not allowed: shell open " + refused);

    // Admitted, it still fails cleanly: no program takes an argument that long.
    const std::string admitted = "https://" + std::string(mebibyte, 'a');
    auto launched = call(*shell, host, request("open", {{"path", admitted}}));
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().get<std::string>().starts_with("failed to open https://aaaa"))
        << launched.error().get<std::string>().substr(0, 80);
}

}  // namespace
}  // namespace velnor::fw
