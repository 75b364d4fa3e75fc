/*
 * Checks the store plugin through a test host whose data folder is com.velnor.drive inside a
 * temporary directory. Keys live in memory and are written only on save, as a two-space
 * pretty-printed JSON object. Paths must stay inside the data folder, and the file and folder end
 * up readable by the owner alone. A file that is not a JSON object is refused and left untouched.
 * Each plugin from make_store_plugin stands for one run, so a fresh one shows what a later run
 * reads from disk.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

class StorePluginTest : public ::testing::Test {
protected:
    // Calls a command that must succeed. On failure it records the failure and returns null JSON,
    // so the test continues and fails at its next check.
    Json ok(std::string command, Json args) {
        auto result = call(*plugin, host, request(command, std::move(args)));
        EXPECT_TRUE(result) << command << ": " << text_of(result);
        return result ? *result : Json();
    }
    // Reads a file as raw bytes; the name is relative to the temporary directory, not the data
    // folder.
    std::string file_text(const std::string& name) {
        std::ifstream in(data.path() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing::TempDir data;
    testing::TestHost host{data.path() / "com.velnor.drive"};
    PluginPtr plugin = make_store_plugin();
};

TEST_F(StorePluginTest, SavesOneObjectPrettyPrintedWithTwoSpaces) {
    // load only opens the store; no file exists until save.
    Json rid = ok("load", {{"path", "velnor-drive.json"}});
    EXPECT_FALSE(std::filesystem::exists(data.path() / "com.velnor.drive" / "velnor-drive.json"));
    ok("set", {{"rid", rid}, {"key", "auth.user"}, {"value", {{"uid", "u1"}, {"name", "Città"}, {"tags", {1, 2}}}}});
    ok("set", {{"rid", rid}, {"key", "empty"}, {"value", Json::object()}});
    ok("save", {{"rid", rid}});
    // Keys come out sorted, not in the order they were set. The file has no final newline, and an
    // empty object is written as {}.
    EXPECT_EQ(file_text("com.velnor.drive/velnor-drive.json"),
              "{\n"
              "  \"auth.user\": {\n"
              "    \"name\": \"Città\",\n"
              "    \"tags\": [\n"
              "      1,\n"
              "      2\n"
              "    ],\n"
              "    \"uid\": \"u1\"\n"
              "  },\n"
              "  \"empty\": {}\n"
              "}");
}

TEST_F(StorePluginTest, KeysLiveInMemoryUntilSavedAndReloadReadsTheFile) {
    Json rid = ok("load", {{"path", "s.json"}});
    // Loading the same path again gives the same id. get_store finds a store only for a path
    // already loaded and gives null otherwise.
    EXPECT_EQ(ok("load", {{"path", "s.json"}}), rid) << "one store per file";
    EXPECT_EQ(ok("get_store", {{"path", "s.json"}}), rid);
    EXPECT_EQ(ok("get_store", {{"path", "other.json"}}), Json());

    // get answers [value, found], so a key set to null, [null, true], differs from a missing one,
    // [null, false].
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}), Json::array({nullptr, false}));
    ok("set", {{"rid", rid}, {"key", "a"}, {"value", "x"}});
    ok("set", {{"rid", rid}, {"key", "b"}, {"value", nullptr}});
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}), Json::array({"x", true}));
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "b"}}), Json::array({nullptr, true}));
    EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "b"}}), true);
    EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"a", "b"}));
    EXPECT_EQ(ok("values", {{"rid", rid}}), Json::array({"x", nullptr}));
    EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["a","x"],["b",null]])"));
    EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
    ok("save", {{"rid", rid}});

    EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), true);
    EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), false);
    // reload replaces memory with the file, which was saved while a held x, so the delete is
    // undone.
    ok("reload", {{"rid", rid}});
    EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}), Json::array({"x", true}));
    ok("clear", {{"rid", rid}});
    EXPECT_EQ(ok("length", {{"rid", rid}}), 0);
    ok("set", {{"rid", rid}, {"key", "c"}, {"value", 1}});
    ok("reset", {{"rid", rid}});
    EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array());

    // A new run reads what the last save wrote.
    PluginPtr next_run = make_store_plugin();
    auto again = call(*next_run, host, request("load", {{"path", "s.json"}}));
    ASSERT_TRUE(again) << text_of(again);
    auto value = call(*next_run, host, request("get", {{"rid", *again}, {"key", "a"}}));
    EXPECT_EQ(text_of(value), R"(["x",true])");
}

TEST_F(StorePluginTest, RefusesPathsOutsideTheDataFolder) {
    std::filesystem::create_directories(data.path() / "com.velnor.drive");
    // up links back to the temporary directory, so up/outside.json would leave the data folder
    // through a symlink.
    std::filesystem::create_directory_symlink(data.path(), data.path() / "com.velnor.drive" / "up");
    for (std::string path : std::vector<std::string>{"../outside.json", "a/../../outside.json", "/tmp/outside.json", "", ".",
                             "up/outside.json", std::string("a\0b", 3)}) {
        auto result = call(*plugin, host, request("load", {{"path", path}}));
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "store path not allowed: " + path);
    }
    // A relative path with subfolders is allowed. save creates the folders and writes an empty
    // store as {}.
    auto nested = call(*plugin, host, request("load", {{"path", "sub/dir/s.json"}}));
    ASSERT_TRUE(nested) << text_of(nested);
    ok("save", {{"rid", *nested}});
    EXPECT_EQ(file_text("com.velnor.drive/sub/dir/s.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "outside.json"));
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
    // Keeps only the permission bits, so a mode compares directly with values such as 0600.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

// The store names who is signed in: the owner alone reads it, whatever the umask.
TEST_F(StorePluginTest, TheFileAndItsFolderAreTheOwnersAlone) {
    // Under umask 022, new files would get 0644 and folders 0755, so 0600 and 0700 can only come
    // from the plugin.
    const mode_t old_umask = ::umask(022);
    const auto folder = data.path() / "com.velnor.drive";
    Json rid = ok("load", {{"path", "velnor-drive.json"}});
    ok("set", {{"rid", rid}, {"key", "auth.user"}, {"value", {{"email", "ada@velnor.it"}}}});
    ok("save", {{"rid", rid}});
    EXPECT_EQ(mode_of(folder), std::filesystem::perms(0700));
    EXPECT_EQ(mode_of(folder / "velnor-drive.json"), std::filesystem::perms(0600));

    // An earlier build's file and folder open to all: tightened when read, replaced private when saved.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(folder / "velnor-drive.json", std::filesystem::perms(0644));
    std::ofstream(folder / "old.json") << R"({"auth.user":{}})";
    std::filesystem::permissions(folder / "old.json", std::filesystem::perms(0644));
    std::ofstream(folder / "old.json.tmp") << "left over";
    std::filesystem::permissions(folder / "old.json.tmp", std::filesystem::perms(0666));
    PluginPtr fresh = make_store_plugin();
    auto old_rid = call(*fresh, host, request("load", {{"path", "old.json"}}));
    ASSERT_TRUE(old_rid) << text_of(old_rid);
    EXPECT_EQ(mode_of(folder / "old.json"), std::filesystem::perms(0600));
    ASSERT_TRUE(call(*fresh, host, request("save", {{"rid", *old_rid}})));
    EXPECT_EQ(mode_of(folder / "old.json"), std::filesystem::perms(0600));
    EXPECT_EQ(mode_of(folder), std::filesystem::perms(0700));
    EXPECT_EQ(file_text("com.velnor.drive/old.json"), "{\n  \"auth.user\": {}\n}");
    ::umask(old_umask);
}

TEST_F(StorePluginTest, AFileThatIsNoObjectIsAnErrorAndStaysAsItIs) {
    std::filesystem::create_directories(data.path() / "com.velnor.drive");
    // A JSON array and text that is not JSON give the same error, and the file keeps its exact
    // bytes.
    for (std::string content : {"[1,2]", "{broken"}) {
        std::ofstream(data.path() / "com.velnor.drive" / "bad.json") << content;
        PluginPtr fresh = make_store_plugin();
        auto result = call(*fresh, host, request("load", {{"path", "bad.json"}}));
        ASSERT_FALSE(result) << content;
        EXPECT_EQ(result.error(), "store bad.json: the file does not hold a JSON object");
        EXPECT_EQ(file_text("com.velnor.drive/bad.json"), content);
    }
    // An id that load never returned is an error that names the id.
    auto unknown = call(*plugin, host, request("get", {{"rid", 99}, {"key", "a"}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "store: no store with id 99");
}

}  // namespace
}  // namespace velnor::fw
