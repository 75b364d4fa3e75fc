#include <gtest/gtest.h>

#include <fstream>

#include "framework/plugins/base64.h"
#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;
namespace fs = std::filesystem;

class FsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "picked");
        write(root() / "picked" / "photo.bin", bytes);
        write(root() / "picked" / "other.txt", "not picked");
        write(root() / "picked" / "notes.txt", "one\r\ntwo\n\xff three\n");
        fs::create_symlink(root() / "picked" / "other.txt", root() / "link-to-other");
    }
    static void write(const fs::path& file, std::string_view content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    fs::path root() const { return temp.path(); }
    InvokeResult fs_call(Plugin& plugin, std::string command, Json args, Scope global = {}) {
        return call(plugin, host, request(std::move(command), std::move(args), {}, std::move(global)));
    }

    static constexpr char kBytes[] = "\x89PNG\0\xff\xfe data";  // 12 bytes with a NUL inside
    const std::string bytes{kBytes, sizeof kBytes - 1};
    testing::TempDir temp;
    testing::TestHost host{temp.path() / "data"};
    std::shared_ptr<FileScope> files = std::make_shared<FileScope>();
    PluginPtr fs_plugin = make_fs_plugin(files);
};

TEST_F(FsDialogTest, AFileIsReadableOnlyAfterTheDialogAdmittedIt) {
    const std::string photo = (root() / "picked" / "photo.bin").string();
    auto before = fs_call(*fs_plugin, "read_file", {{"path", photo}});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "path not allowed on the configured scope: " + photo);

    files->admit(photo);  // what the open dialog does with each file it returns
    auto after = fs_call(*fs_plugin, "read_file", {{"path", photo}});
    ASSERT_TRUE(after) << text_of(after);
    EXPECT_EQ(plugins::base64_decode((*after)["base64"].get<std::string>()).value(), bytes);

    // The same file under another spelling is the same file; its neighbours are not admitted.
    const std::string respelled = (root() / "picked" / ".." / "picked" / "photo.bin").string();
    EXPECT_TRUE(fs_call(*fs_plugin, "read_file", {{"path", respelled}})) << respelled;
    for (fs::path refused : {root() / "picked" / "other.txt", root() / "link-to-other", root() / "picked",
                             root() / "picked" / "photo.bin" / ".." / "other.txt"}) {
        for (std::string command : {"read_file", "read_text_file", "exists", "read_dir"}) {
            auto result = fs_call(*fs_plugin, command, {{"path", refused.string()}});
            ASSERT_FALSE(result) << command << " " << refused;
            EXPECT_EQ(result.error(), "path not allowed on the configured scope: " + refused.string());
        }
    }
    auto relative = fs_call(*fs_plugin, "read_file", {{"path", "picked/photo.bin"}});
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "path must be absolute: picked/photo.bin");
}

TEST_F(FsDialogTest, TheDialogAndFsFactoriesShareTheRunsScope) {
    PluginPtr run_fs = make_fs_plugin();
    const std::string notes = (root() / "picked" / "notes.txt").string();
    ASSERT_FALSE(fs_call(*run_fs, "read_text_file", {{"path", notes}}));
    run_file_scope()->admit(notes);
    auto text = fs_call(*run_fs, "read_text_file", {{"path", notes}});
    ASSERT_TRUE(text) << text_of(text);
    EXPECT_EQ(*text, "one\r\ntwo\n\xEF\xBF\xBD three\n");
    EXPECT_FALSE(fs_call(*fs_plugin, "read_text_file", {{"path", notes}})) << "a scope of its own stays apart";
}

TEST_F(FsDialogTest, ReadsLinesOneByOne) {
    const std::string notes = (root() / "picked" / "notes.txt").string();
    files->admit(notes);
    auto rid = fs_call(*fs_plugin, "read_text_file_lines", {{"path", notes}});
    ASSERT_TRUE(rid) << text_of(rid);
    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) {
        auto line = fs_call(*fs_plugin, "read_text_file_lines_next", {{"rid", *rid}});
        ASSERT_TRUE(line) << text_of(line);
        if ((*line)[1] == true) break;
        seen.push_back((*line)[0]);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "\xEF\xBF\xBD three"}));
    EXPECT_FALSE(fs_call(*fs_plugin, "read_text_file_lines_next", {{"rid", *rid}})) << "the reader is gone at the end";
}

TEST_F(FsDialogTest, PathEntriesOfTheScopeAdmitAndDenyEntriesWin) {
    const Scope scope{{Json{{"path", root().string() + "/**"}}}, {Json{{"path", root().string() + "/picked/other.txt"}}}};
    auto listing = fs_call(*fs_plugin, "read_dir", {{"path", (root() / "picked").string()}}, scope);
    ASSERT_TRUE(listing) << text_of(listing);
    EXPECT_EQ(listing->size(), 3u);
    EXPECT_TRUE(fs_call(*fs_plugin, "read_file", {{"path", (root() / "picked" / "notes.txt").string()}}, scope));
    EXPECT_FALSE(fs_call(*fs_plugin, "read_file", {{"path", (root() / "picked" / "other.txt").string()}}, scope));
    EXPECT_FALSE(fs_call(*fs_plugin, "read_file", {{"path", (root() / "link-to-other").string()}}, scope))
        << "a symlink is judged by what it points to";
    files->admit(root() / "picked" / "other.txt");
    EXPECT_FALSE(fs_call(*fs_plugin, "read_file", {{"path", (root() / "picked" / "other.txt").string()}}, scope))
        << "deny wins over an admitted file";

    auto made = fs_call(*fs_plugin, "mkdir", {{"path", (root() / "new" / "deep").string()}, {"options", {{"recursive", true}}}}, scope);
    ASSERT_TRUE(made) << text_of(made);
    EXPECT_TRUE(fs::is_directory(root() / "new" / "deep"));
    auto exists = fs_call(*fs_plugin, "exists", {{"path", (root() / "missing").string()}}, scope);
    EXPECT_EQ(text_of(exists), "false");
    EXPECT_FALSE(fs_call(*fs_plugin, "exists", {{"path", "/etc/passwd"}}, scope));
}

}  // namespace
}  // namespace velnor::fw
