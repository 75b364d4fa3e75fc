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

// A picked file that is gone since is still inside the scope: `exists`
// answers false for it, judged on the folder that still exists, and the
// scope is never judged through a link that leads out of it.
TEST_F(FsDialogTest, ExistsAnswersFalseForAPickedFileThatIsGone) {
    fs::create_directories(root() / "picked" / "deep");
    fs::create_directories(root() / "elsewhere");
    write(root() / "picked" / "deep" / "gone.txt", "soon removed");
    write(root() / "picked" / "gone-link-target.txt", "target");
    write(root() / "elsewhere" / "secret.txt", "outside");
    fs::create_symlink(root() / "picked" / "gone-link-target.txt", root() / "picked" / "link.txt");
    fs::create_symlink(root() / "elsewhere", root() / "picked" / "to-elsewhere");
    for (auto name : {"picked/deep/gone.txt", "picked/photo.bin", "picked/link.txt"}) files->admit(root() / name);
    fs::remove(root() / "picked" / "photo.bin");
    fs::remove_all(root() / "picked" / "deep");
    fs::remove(root() / "picked" / "gone-link-target.txt");  // link.txt dangles now

    struct Case {
        fs::path path;
        std::string answer;  // "false", or the refusal
    };
    const std::string refused = "path not allowed on the configured scope: ";
    const Case cases[] = {
        {root() / "picked" / "photo.bin", "false"},
        {root() / "picked" / "deep" / "gone.txt", "false"},  // its folder is gone too
        {root() / "picked" / "link.txt", "refused"},         // admitted as the file it pointed to, now gone
        {root() / "picked" / "never-picked.txt", "refused"},
        {root() / "picked" / "to-elsewhere" / "photo.bin", "refused"},
        {root() / "picked" / "to-elsewhere" / "secret.txt", "refused"},
        {root() / "picked" / "missing" / ".." / "photo.bin", "false"},
    };
    for (const Case& c : cases) {
        auto result = fs_call(*fs_plugin, "exists", {{"path", c.path.string()}});
        if (c.answer == "false") {
            EXPECT_EQ(text_of(result), "false") << c.path;
        } else {
            ASSERT_FALSE(result) << c.path << ": " << text_of(result);
            EXPECT_EQ(result.error(), refused + c.path.string());
        }
    }
    // Reading it is no refusal either: the file is simply not there.
    auto read = fs_call(*fs_plugin, "read_file", {{"path", (root() / "picked" / "photo.bin").string()}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "failed to open file at path: " + (root() / "picked" / "photo.bin").string());

    // Put back, the same file answers true again.
    write(root() / "picked" / "photo.bin", bytes);
    EXPECT_EQ(text_of(fs_call(*fs_plugin, "exists", {{"path", (root() / "picked" / "photo.bin").string()}})), "true");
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
