#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "framework/permissions/authority.h"
#include "manifest/capability.h"
#include "framework/plugins/opener_scope.h"
#include "framework/plugins/plugins.h"
#include "support/fake_desktop.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;
namespace fs = std::filesystem;

Scope opener_scope() {
    auto grant = build_permission_authority(manifest::capabilities_json, "http://127.0.0.1:8787").value().check("opener", "open_url", "main", true);
    return grant ? grant->global_scope : Scope{};
}

TEST(OpenerScope, AdmitsTheFourSchemesOnly) {
    const Scope scope = opener_scope();
    struct Case {
        std::string url;
        bool admitted;
    };
    const Case cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:+390612345678", true},
        {"http://127.0.0.1:8787/registrati", true},
        {"https://drive.example.com/download/abc?sig=1%2F2", true},
        {"HTTPS://drive.example.com/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/file", false},
        {"smb://server/share", false},
        {"data:text/html,hi", false},
        {"mailto", false},
        {"https://example.com/a b", true},
        {"https://example.com/a\nb", false},
        {std::string("https://example.com/\0", 21), false},
        {"/home/user/Velnor Drive", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto admitted = plugins::admit_opener_url(scope, c.url);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.url;
    }
}

class OpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new testing::FakeDesktop(); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }

    static const fs::path& root() { return desktop_->root(); }
    static std::vector<std::string> opened(std::size_t count) { return desktop_->opened(count); }
    InvokeResult open(std::string command, Json args) {
        return call(*opener, host, request(std::move(command), std::move(args), {}, opener_scope()));
    }
    // Handlers start asynchronously: give a wrongly started one time to show.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    static inline testing::FakeDesktop* desktop_ = nullptr;
    testing::TestHost host{fs::temp_directory_path()};
    PluginPtr opener = make_opener_plugin();
};

TEST_F(OpenerTest, OpensAdmittedAddressesAndFoldersWithTheDefaultHandler) {
    const std::size_t before = opened(0).size();
    const fs::path folder = root() / "Velnor Drive";
    fs::create_directories(folder);
    auto url = open("open_url", {{"url", "https://drive.example.com/d/1?x=%2F"}});
    ASSERT_TRUE(url) << text_of(url);
    ASSERT_EQ(opened(before + 1).back(), "https://drive.example.com/d/1?x=%2F");

    // One at a time keeps the record in order; a null `with` is no program.
    auto mail = open("open_url", {{"url", "mailto:help@example.com"}, {"with", nullptr}});
    ASSERT_TRUE(mail) << text_of(mail);
    ASSERT_EQ(opened(before + 2).back(), "mailto:help@example.com");
    auto path = open("open_path", {{"path", folder.string()}});
    ASSERT_TRUE(path) << text_of(path);
    auto lines = opened(before + 3);
    ASSERT_EQ(lines.size(), before + 3);
    // The handler receives the folder as a file URI or as the path itself.
    EXPECT_TRUE(lines.back() == folder.string() || lines.back() == "file://" + root().string() + "/Velnor%20Drive")
        << lines.back();

    // With no file manager service on the bus, revealing an item opens its folder.
    std::ofstream(folder / "report.pdf") << "x";
    auto reveal = open("reveal_item_in_dir", {{"path", (folder / "report.pdf").string()}});
    ASSERT_TRUE(reveal) << text_of(reveal);
    auto revealed = opened(before + 4);
    ASSERT_EQ(revealed.size(), before + 4);
    EXPECT_EQ(revealed.back(), lines.back());
}

TEST_F(OpenerTest, RefusesWhatTheScopeDoesNotAdmitAndOpensNothing) {
    const std::size_t before = opened(0).size();
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"open_url", {{"url", "file:///etc/passwd"}}, "url not allowed on the configured scope: file:///etc/passwd"},
        {"open_url", {{"url", "javascript:alert(1)"}}, "url not allowed on the configured scope: javascript:alert(1)"},
        {"open_path", {{"path", "relative/folder"}}, "path must be absolute: relative/folder"},
        {"open_path", {{"path", "/no/such/folder"}}, "path not allowed on the configured scope: /no/such/folder"},
        {"reveal_item_in_dir", {{"path", "/no/such/file"}}, "path does not exist: /no/such/file"},
    };
    for (const Case& c : cases) {
        auto result = open(c.command, c.args);
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // Without the path entry no folder is admitted.
    auto bare = call(*opener, host, request("open_path", {{"path", root().string()}}));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "path not allowed on the configured scope: " + root().string());
    settle();
    EXPECT_EQ(opened(0).size(), before);
}

// The path entry admits every folder; nothing else reaches a handler, so no
// file's default program (an editor, or a launcher that runs it) is started.
TEST_F(OpenerTest, OpenPathAdmitsExistingFoldersOnly) {
    const fs::path base = root() / "paths";
    fs::create_directories(base / "folder.desktop");
    const fs::path script = base / "run.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (base / "script-ran").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path entry = base / "launcher.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Launcher\nExec=touch "
                         << (base / "entry-ran").string() << "\n";
    fs::permissions(entry, fs::perms::owner_all);
    fs::create_directories(base / ".ssh");
    std::ofstream(base / ".ssh" / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    fs::create_symlink(script, base / "link-to-script");
    fs::create_symlink(base / "folder.desktop", base / "link-to-folder");

    const std::size_t before = opened(0).size();
    for (const fs::path& refused : {fs::path("/etc/passwd"), script, entry, base / ".ssh" / "id_rsa",
                                    base / "link-to-script", base / "folder.desktop" / "missing"}) {
        auto result = open("open_path", {{"path", refused.string()}});
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(), "path not allowed on the configured scope: " + refused.string());
    }
    settle();
    EXPECT_EQ(opened(0).size(), before);
    EXPECT_FALSE(fs::exists(base / "script-ran"));
    EXPECT_FALSE(fs::exists(base / "entry-ran"));

    // A folder stays a folder whatever its name, and through a link.
    for (const fs::path& folder : {base / "folder.desktop", base / "link-to-folder"}) {
        auto result = open("open_path", {{"path", folder.string()}});
        ASSERT_TRUE(result) << folder << " " << text_of(result);
    }
    auto lines = opened(before + 2);
    ASSERT_EQ(lines.size(), before + 2);
    for (std::size_t i = before; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find("folder.desktop"), std::string::npos) << lines[i];
}

// The opener opens with the desktop's default handler and never names a
// program: `with` would start any installed application.
TEST_F(OpenerTest, RefusesToOpenWithANamedProgram) {
    const fs::path folder = root() / "with";
    fs::create_directories(folder);
    const std::size_t before = opened(0).size();
    PluginPtr shell = make_shell_plugin();
    struct Case {
        Plugin* plugin;
        std::string command;
        Json args;
    };
    const Case cases[] = {
        {opener.get(), "open_url", {{"url", "https://drive.example.com/x"}, {"with", "velnor-stand-in"}}},
        {opener.get(), "open_url", {{"url", "https://drive.example.com/x"}, {"with", "velnor-stand-in.desktop"}}},
        {opener.get(), "open_url", {{"url", "https://drive.example.com/x"}, {"with", ""}}},
        {opener.get(), "open_path", {{"path", folder.string()}, {"with", "velnor-stand-in"}}},
        {shell.get(), "open", {{"path", "https://drive.example.com/x"}, {"with", "velnor-stand-in"}}},
    };
    for (const Case& c : cases) {
        auto result = call(*c.plugin, host, request(c.command, c.args, {}, opener_scope()));
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), "invalid args `with` for command `" + c.command +
                                      "`: opening with a named program is not allowed");
    }
    settle();
    EXPECT_EQ(opened(0).size(), before);
    EXPECT_TRUE(testing::FakeDesktop::lines(desktop_->stand_in_log()).empty());
}

}  // namespace
}  // namespace velnor::fw
