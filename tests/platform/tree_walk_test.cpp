// The tree walk on real temporary folders: its order, links, folders that
// cannot be opened (made to fail through the seam, made unreadable for real,
// and removed by another thread while the walk runs), and its open folders.
#include "platform/tree_walk.h"
#include "platform/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sync/files.h"
#include "tests/support/sync/temp_folder.h"

namespace velnor::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::write_file;

// Collects every entry in the order the walk visits it.
std::vector<WalkEntry> walk(const fs::path& root) {
    std::vector<WalkEntry> seen;
    walk_tree(root, [&](const WalkEntry& entry) { seen.push_back(entry); });
    return seen;
}

// Keeps only regular files, in visit order; links, folders and other entries are dropped.
std::vector<fs::path> files_of(const std::vector<WalkEntry>& entries) {
    std::vector<fs::path> files;
    for (const auto& entry : entries) {
        if (entry.type == WalkType::file) files.push_back(entry.path);
    }
    return files;
}

// Ignores order, for tests where only which files were reached matters.
std::set<fs::path> file_set(const std::vector<WalkEntry>& entries) {
    const auto files = files_of(entries);
    return {files.begin(), files.end()};
}

// What the standard library's walk gives, links not followed.
std::vector<WalkEntry> reference_walk(const fs::path& root, const fs::path& shown_as) {
    // The standard iterator does not enter linked folders, and symlink_status reports a link as a
    // link rather than as its target.
    std::vector<WalkEntry> expected;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        WalkType type = WalkType::other;
        switch (entry.symlink_status().type()) {
        case fs::file_type::directory: type = WalkType::folder; break;
        case fs::file_type::symlink: type = WalkType::link; break;
        case fs::file_type::regular: type = WalkType::file; break;
        default: break;
        }
        // Each path is made relative to the real root and put under the name the walk was given,
        // so walks through a link or a relative path compare with the same tree.
        expected.push_back({shown_as / entry.path().lexically_relative(root), type});
    }
    return expected;
}

}  // namespace

// Lets the test framework print entries in failure messages; it sits outside the unnamed namespace
// so lookup finds it beside WalkEntry.
void PrintTo(const WalkEntry& entry, std::ostream* out) { *out << entry.path << "/" << static_cast<int>(entry.type); }

namespace {

TEST(TreeWalk, ListsFoldersBeforeTheirContentsAndFollowsOnlyTheRoot) {
    TempFolder temp("velnor-walk");
    const fs::path real = temp.path() / "real";
    // The tree holds top-level files, a nested folder two levels deep, and a folder whose only
    // content is a file.
    for (const char* name : {"a", "b", "d/c", "d/e/f", "d/e/g", "z", "empty/.keep"}) write_file(real / name, name);
    fs::create_symlink(real / "b", real / "d" / "link-to-file");
    fs::create_symlink(real / "d", real / "link-to-folder");
    fs::create_symlink(real / "missing", real / "dangling");
    // The pipe gives an entry that is neither file, folder nor link.
    ASSERT_EQ(::mkfifo((real / "d" / "pipe").c_str(), 0600), 0);
    // A link to the whole tree, to be walked as a root.
    fs::create_symlink(real, temp.path() / "linked");

    const struct {
        const char* name;
        fs::path root;
    } cases[] = {{"folder as it is", real},
                 {"folder given through a link", temp.path() / "linked"},
                 {"link given with a trailing separator", temp.path() / "linked/"},
                 {"relative folder", fs::relative(real)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared element by element, so the walk must list each folder before its contents in
        // the iterator's order, enter the root even when it is a link, and list links inside
        // without entering them.
        EXPECT_EQ(walk(c.root), reference_walk(real, c.root));
    }
    // A root that is missing, or a file rather than a folder, gives no entries at all.
    EXPECT_TRUE(walk(temp.path() / "no such folder").empty());
    EXPECT_TRUE(walk(real / "a").empty());
}

TEST(TreeWalk, FolderThatCannotBeOpenedIsSkippedAndTheWalkGoesOn) {
    TempFolder temp("velnor-walk");
    const fs::path root = temp.path();
    for (const char* name : {"1/a", "2/b", "2/deep/c", "2/deep/deeper/d", "3/e", "f"}) write_file(root / name, name);

    const struct {
        const char* name;
        fs::path failing;
        int error;
    } cases[] = {{"vanished after listing", root / "1", ENOENT},
                 {"no permission", root / "2" / "deep", EACCES},
                 {"replaced by something else", root / "3", ENOTDIR},
                 {"replaced by a link", root / "2", ELOOP},
                 {"out of descriptors", root / "2" / "deep" / "deeper", EMFILE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        // The match is on the full path, so attempts counts only the walk's opens of that one
        // folder; every other open goes to the real call.
        const platform::SystemCallsOverride failing{{.openat = [&](int dir, const char* path, int flags, mode_t mode) {
            if (fs::path(path) == c.failing) {
                ++attempts;
                errno = c.error;
                return -1;
            }
            return platform::real_system_calls().openat(dir, path, flags, mode);
        }}};
        const auto seen = walk(root);

        std::set<fs::path> expected;
        for (const auto& entry : reference_walk(root, root)) {
            const auto [end, unused] =
                std::mismatch(c.failing.begin(), c.failing.end(), entry.path.begin(), entry.path.end());
            // Strictly below the failing folder means its components are a prefix of the entry's
            // path and the paths differ: with failing root/2, root/2/b and root/2/deep/c are cut
            // off, while root/1/a and root/2 itself are not.
            const bool below_failing = end == c.failing.end() && entry.path != c.failing;
            if (entry.type == WalkType::file && !below_failing) expected.insert(entry.path);
        }
        // A failed folder is tried once and not again.
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(file_set(seen), expected);
        // The folder itself was listed before it failed to open.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), WalkEntry{c.failing, WalkType::folder}), 1);
    }
}

// The permission check is real here: the walk runs in a child process as a
// user that may not read the folder (root may read everything).
TEST(TreeWalk, UnreadableFolderIsSkippedForReal) {
    TempFolder temp("velnor-walk");
    const fs::path root = temp.path();
    for (const char* name : {"a/1", "locked/2", "locked/inner/3", "z/4"}) write_file(root / name, name);
    // The root is left enterable by others so a different user can reach the locked folder inside
    // it.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "locked", fs::perms::none);

    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(results[0]);
        // Running as root, the child switches to an unprivileged group and user, group first since
        // an unprivileged user can no longer change its group; exit code 2 marks a failed switch.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        std::string reached;
        for (const auto& file : files_of(walk(root))) reached += file.lexically_relative(root).string() + "\n";
        // Exit code 3 marks a short write to the pipe, so the parent's check on exit 0 covers the
        // whole result reaching it.
        const bool written = ::write(results[1], reached.data(), reached.size()) == static_cast<ssize_t>(reached.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(results[1]);
    std::string reached;
    char buffer[256];
    // The parent closed its own write end first; otherwise this read would never see end-of-file
    // after the child exits.
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;) reached.append(buffer, got);
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Permissions are restored before the checks so the temporary folder can still be removed if
    // an assertion stops the test.
    fs::permissions(root / "locked", fs::perms::owner_all);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::string> lines;
    // Splits the child's output on newlines, one relative path per line.
    for (std::size_t at = 0, end; (end = reached.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.insert(reached.substr(at, end - at));
    }
    // locked/2 and locked/inner/3 are never reached; everything beside the locked folder is.
    EXPECT_EQ(lines, (std::set<std::string>{"a/1", "z/4"}));
}

// Folders made and removed beside the walk vanish between being listed and
// being opened now and then; every walk must still reach every other file.
TEST(TreeWalk, ReachesEveryFileBesideFoldersBeingMadeAndRemoved) {
    TempFolder temp("velnor-walk");
    const fs::path root = temp.path();
    std::set<fs::path> expected;
    // Ten folders of twenty files each: 200 files the walk must reach every time.
    for (int folder = 0; folder < 10; ++folder) {
        for (int file = 0; file < 20; ++file) {
            const fs::path path = root / ("f" + std::to_string(folder)) / ("file" + std::to_string(file));
            write_file(path, "x");
            expected.insert(path);
        }
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    // Two workers each make and remove an empty folder in each of f0 to f7, so folders come and go
    // while the set of files stays the same.
    for (int worker = 0; worker < 2; ++worker) {
        churn.emplace_back([&, worker] {
            std::vector<fs::path> folders;
            for (int n = 0; n < 8; ++n) {
                folders.push_back(root / ("f" + std::to_string(n)) / ("churn-" + std::to_string(worker)));
            }
            while (!done) {
                for (const auto& folder : folders) ::mkdir(folder.c_str(), 0755);
                for (const auto& folder : folders) ::rmdir(folder.c_str());
            }
        });
    }
    int short_walks = 0;
    // A walk counts as short if it misses any file or reports an extra one.
    for (int round = 0; round < 1000; ++round) {
        auto reached = file_set(walk(root));
        if (reached != expected) ++short_walks;
    }
    done = true;
    for (auto& thread : churn) thread.join();
    EXPECT_EQ(short_walks, 0);
}

int open_descriptors() {
    int count = 0;
    // The iterator's own descriptor is counted too, but equally in every call, so differences from
    // a baseline cancel it out.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(TreeWalk, DeepTreeKeepsAtMostTenFoldersOpenAndKeepsItsOrder) {
    TempFolder temp("velnor-walk");
    fs::path deepest = temp.path();
    // Thirty nested levels with two one-byte files each give 60 files.
    for (int level = 0; level < 30; ++level) {
        deepest /= "level" + std::to_string(level);
        write_file(deepest / "a", "a");
        write_file(deepest / "b", "b");
    }

    const int before = open_descriptors();
    int most = 0;
    std::vector<WalkEntry> seen;
    int sized = 0;
    walk_tree(temp.path(), [&](const WalkEntry& entry) {
        seen.push_back(entry);
        // Records the most descriptors open above the baseline at any point during the walk.
        most = std::max(most, open_descriptors() - before);
        // Through the open folder near the top, by the whole path below.
        struct stat status {};
        // Only files whose status reads as one byte in size are counted, so all 60 must be statted
        // through the walk's entries.
        if (entry.type == WalkType::file && entry.status(status) && status.st_size == 1) ++sized;
    });
    EXPECT_EQ(sized, 60);
    // The deepest open folder is read whole before anything in it is visited.
    EXPECT_LE(most, kWalkOpenFolders);
    // The walk must come within one of the limit, so a walk that barely keeps folders open does
    // not pass.
    EXPECT_GE(most, kWalkOpenFolders - 1);
    EXPECT_EQ(seen, reference_walk(temp.path(), temp.path()));
    EXPECT_EQ(files_of(seen).size(), 60u);
    // Every folder the walk opened is closed once it returns.
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace velnor::platform
