#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/permissions/authority.h"
#include "manifest/capability.h"
#include "framework/plugins/opener_scope.h"
#include "framework/plugins/plugins.h"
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

// A default handler of our own in a private XDG tree: it writes every
// address it is asked to open to a file.
class OpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new testing::TempDir();
        const fs::path base = root_->path();
        fs::create_directories(base / "data" / "applications");
        fs::create_directories(base / "config");
        std::ofstream(base / "record.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (base / "opened.txt").string() << "'\n";
        fs::permissions(base / "record.sh", fs::perms::owner_all);
        std::ofstream(base / "data" / "applications" / "velnor-fake-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\n"
            << "Exec=" << (base / "record.sh").string() << " %u\n"
            << "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/tel;inode/directory;\n";
        std::ofstream list(base / "config" / "mimeapps.list");
        list << "[Default Applications]\n";
        for (const char* type : {"x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
                                 "x-scheme-handler/tel", "inode/directory"})
            list << type << "=velnor-fake-opener.desktop\n";
        list.close();
        // Before GIO first reads the desktop's handlers.
        setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }

    // Waits for the handler to have recorded `count` addresses.
    static std::vector<std::string> opened(std::size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines.clear();
            std::ifstream in(root_->path() / "opened.txt");
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    InvokeResult open(Plugin& plugin, std::string command, Json args) {
        return call(plugin, host, request(std::move(command), std::move(args), {}, opener_scope()));
    }

    static inline testing::TempDir* root_ = nullptr;
    testing::TestHost host{fs::temp_directory_path()};
    PluginPtr opener = make_opener_plugin();
};

TEST_F(OpenerTest, OpensAdmittedAddressesAndFoldersWithTheDefaultHandler) {
    const fs::path folder = root_->path() / "Velnor Drive";
    fs::create_directories(folder);
    auto url = open(*opener, "open_url", {{"url", "https://drive.example.com/d/1?x=%2F"}});
    ASSERT_TRUE(url) << text_of(url);
    ASSERT_EQ(opened(1), (std::vector<std::string>{"https://drive.example.com/d/1?x=%2F"}));

    // Handlers start asynchronously; one at a time keeps the record in order.
    auto mail = open(*opener, "open_url", {{"url", "mailto:help@example.com"}});
    ASSERT_TRUE(mail) << text_of(mail);
    ASSERT_EQ(opened(2).size(), 2u);
    auto path = open(*opener, "open_path", {{"path", folder.string()}});
    ASSERT_TRUE(path) << text_of(path);
    auto lines = opened(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "mailto:help@example.com");
    // The handler receives the folder as a file URI or as the path itself.
    EXPECT_TRUE(lines[2] == folder.string() || lines[2] == "file://" + root_->path().string() + "/Velnor%20Drive")
        << lines[2];

    // With no file manager service on the bus, revealing an item opens its folder.
    std::ofstream(folder / "report.pdf") << "x";
    auto reveal = open(*opener, "reveal_item_in_dir", {{"path", (folder / "report.pdf").string()}});
    ASSERT_TRUE(reveal) << text_of(reveal);
    lines = opened(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], lines[2]);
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
        {"open_path", {{"path", "/no/such/folder"}}, "path does not exist: /no/such/folder"},
        {"open_url", {{"url", "https://x.example"}, {"with", "no-such-program"}},
         "failed to open https://x.example with no-such-program: no such application"},
    };
    for (const Case& c : cases) {
        auto result = open(*opener, c.command, c.args);
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // Without the path entry no folder is admitted.
    auto bare = call(*opener, host, request("open_path", {{"path", root_->path().string()}}));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "path not allowed on the configured scope: " + root_->path().string());

    PluginPtr shell = make_shell_plugin();
    auto refused = call(*shell, host, request("open", {{"path", "file:///etc/passwd"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "scope not allowed: shell open file:///etc/passwd");
    auto execute = call(*shell, host, request("execute", {{"program", "sh"}}));
    ASSERT_FALSE(execute);
    EXPECT_EQ(execute.error(), "plugin:shell|execute is not available on this platform");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(opened(0).size(), before);

    auto shell_open = call(*shell, host, request("open", {{"path", "https://shell.example/x"}}));
    ASSERT_TRUE(shell_open) << text_of(shell_open);
    EXPECT_EQ(opened(before + 1).back(), "https://shell.example/x");
}

}  // namespace
}  // namespace velnor::fw
