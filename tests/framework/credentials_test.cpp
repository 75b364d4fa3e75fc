#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <libsecret/secret.h>

#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

// Looks the item up as any other Secret Service client would: by schema name
// and attribute, not through our code.
std::optional<std::string> keyring_item(const std::string& name) {
    const SecretSchema schema = {"com.velnor.drive.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, nullptr, "name", name.c_str(), nullptr);
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/with-desktop.sh (a session bus and a keyring)";
    }
    InvokeResult run(std::string command, Json args) { return call(*plugin, host, request(std::move(command), std::move(args))); }

    // The page's own name, made unique so that tests running side by side on one keyring keep apart.
    const std::string token = "auth.token.test-" + std::to_string(getpid());

    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_credentials_plugin();
};

TEST_F(CredentialsTest, StoresReadsAndDeletesOneSecretInTheKeyring) {
    ASSERT_TRUE(run("delete", {{"name", token}}));
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "null");

    auto stored = run("set", {{"name", token}, {"secret", "tok en;é"}});
    ASSERT_TRUE(stored) << text_of(stored);
    EXPECT_EQ(keyring_item(token), "tok en;é");
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "\"tok en;é\"");
    EXPECT_EQ(text_of(run("get", {{"name", token + ".other"}})), "null");

    ASSERT_TRUE(run("set", {{"name", token}, {"secret", "second"}}));
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "\"second\"");

    ASSERT_TRUE(run("delete", {{"name", token}}));
    EXPECT_EQ(keyring_item(token), std::nullopt);
    EXPECT_EQ(text_of(run("get", {{"name", token}})), "null");
    auto again = run("delete", {{"name", token}});
    EXPECT_TRUE(again) << text_of(again) << " (deleting nothing is no error)";
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(CredentialsTest, BadArgumentsAreRejected) {
    auto no_secret = run("set", {{"name", "auth.token"}});
    ASSERT_FALSE(no_secret);
    EXPECT_EQ(no_secret.error(), "invalid args `secret` for command `set`: missing required key secret");
    auto no_name = run("get", Json::object());
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), "invalid args `name` for command `get`: missing required key name");
}

TEST(CredentialsWithoutService, IsAClearErrorNeverAFallBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own, so that no connection to the real bus is cached.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velnor-no-bus", 1);
            testing::TempDir data;
            testing::TestHost host{data.path()};
            PluginPtr plugin = make_credentials_plugin();
            auto result = call(*plugin, host, request("set", {{"name", "auth.token"}, {"secret", "s"}}));
            bool clean = std::filesystem::is_empty(data.path());
            std::fprintf(stderr, "%s %s\n", text_of(result).c_str(), clean ? "clean" : "dirty");
            std::exit(result ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "credential storage unavailable: .* clean");
}

}  // namespace
}  // namespace velnor::fw
