/*
 * Tests download_file against a real state database, a sync folder and the test service: which
 * local files are overwritten and which are set aside as conflict copies first, what row is
 * recorded and which activities are emitted. Failures at each step must leave the old file, the
 * row and the folder as they were. Some tests hold the content answer back with an injected delay,
 * or act from a commit hook that runs right before the swap, so that the user's edits land
 * mid-download. FileSystemAs emulates file systems without unnamed files, rename flags or hard
 * links. The last tests cover conflict_copy_path naming and file_mtime_secs.
 */
#include "src/sync/download.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/sync/hash.h"
#include "src/sync/pull.h"
#include "src/sync/remote.h"
#include "src/sync/self_writes.h"
#include "src/sync/transfer_file.h"
#include "tests/support/sync/file_system_as.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::ServiceStateTest;
using test_support::TempFolder;
using test_support::write_file;

// Success maps to an empty string, so one EXPECT_EQ checks both the outcome and the message.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// value() throws if hashing fails, which fails the test instead of comparing against a bad hash.
std::string sha(std::string_view bytes) { return sha256_hex(bytes).value(); }

// A real state database and sync folder, the test service on loopback and a
// recording emitter.
class DownloadTest : public ServiceStateTest {
protected:
    DownloadTest() : ServiceStateTest("velnor-download") {}

    // The entry as the root listing gives it.
    ApiFile listed(const std::string& name) {
        // std::nullopt asks for the root folder's listing.
        auto files = list_remote_folder(*context_, std::nullopt);
        EXPECT_TRUE(files) << files.error();
        for (const auto& f : *files)
            if (f.name == name) return f;
        // Records the failure but returns a default ApiFile, so the test goes on and reports its
        // other checks.
        ADD_FAILURE() << "not listed: " << name;
        return {};
    }

    // (kind, path, message) of every sync:activity, in order.
    std::vector<std::vector<std::string>> activities() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:activity")
                out.push_back({e.payload["kind"], e.payload["path"], e.payload["message"]});
        return out;
    }

    std::vector<fs::path> conflict_copies() const {
        std::vector<fs::path> out;
        // Copies are recognized by the " (conflitto " marker that conflict_copy_path puts into the
        // name; only the top level of the sync folder is searched.
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename().string().find(" (conflitto ") != std::string::npos) out.push_back(e.path());
        return out;
    }

    bool content_requested() const {
        // A request under /content/ is a content download, so this tells whether the download got
        // as far as fetching the bytes.
        for (const auto& r : service_.requests())
            if (r.path.starts_with("/content/")) return true;
        return false;
    }
};

// What the state row holds for the path before the download: no row, the local file's own hash,
// some other hash, or a row without a hash.
enum class Stored { no_row, local_hash, other_hash, null_hash };

struct BranchCase {
    const char* name;
    std::optional<std::string> local;  // none: no local file
    Stored stored;
    std::string remote;
    // Whether the local content must end up in exactly one conflict copy.
    bool copy;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

class DownloadBranches : public DownloadTest, public testing::WithParamInterface<BranchCase> {};

TEST_P(DownloadBranches, OverwritesOrSetsTheLocalFileAside) {
    const auto& c = GetParam();
    service_.add_file("", "a.txt", c.remote);
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    if (c.local) write_file(path, *c.local);
    switch (c.stored) {
        case Stored::no_row: break;
        // The row's hash matches the local file, so the file is unchanged since the last sync;
        // only cases with a local file use this.
        case Stored::local_hash: put({.local_path = path, .hash_sha256 = sha(*c.local), .kind = "kept"}); break;
        case Stored::other_hash: put({.local_path = path, .hash_sha256 = sha("older"), .kind = "kept"}); break;
        // A row without a hash proves nothing about the local file, so the content has to be
        // compared.
        case Stored::null_hash: put({.local_path = path, .kind = "kept"}); break;
    }

    auto done = download_file(*context_, entry, path);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read_file(path), c.remote);
    const auto copies = conflict_copies();
    std::vector<std::vector<std::string>> expected;
    if (c.copy) {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), c.local);
        // The conflict activity must come before the pull activity, and it names the copy's path.
        expected.push_back({"conflict", path.string(), "Conflitto salvato come " + copies[0].string()});
    } else {
        EXPECT_TRUE(copies.empty());
    }
    // The message carries the version and the byte count: "remote" gives "Scaricato v1 (6 byte)".
    expected.push_back({"pull", path.string(), "Scaricato v1 (" + std::to_string(c.remote.size()) + " byte)"});
    EXPECT_EQ(activities(), expected);

    const auto r = row(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote_uid, entry.uid);
    EXPECT_EQ(r->hash, sha(c.remote));
    EXPECT_EQ(r->size, static_cast<std::int64_t>(c.remote.size()));
    // The recorded mtime is the new file's, in whole seconds.
    EXPECT_EQ(r->mtime, file_mtime_secs(path));
    EXPECT_GT(*r->mtime, 0);
    EXPECT_EQ(r->version_remote, 1);
    EXPECT_EQ(r->updated_at_remote, entry.updatedAt);
    // An existing row keeps its kind; a row made by the download gets "file".
    EXPECT_EQ(r->kind, c.stored == Stored::no_row ? "file" : "kept");
    // The download marks its own write, so the watcher's event for it is not taken as a user edit.
    EXPECT_TRUE(is_recent_self_write(*context_, path));
}

// A copy is made only when the local content differs from the service's and nothing shows it was
// synced: a changed hash, no row or a null hash. Equal content, or no local file, needs no copy.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadBranches,
    testing::Values(BranchCase{"NoLocalFile", std::nullopt, Stored::no_row, "remote", false},
                    BranchCase{"NoLocalFileButARow", std::nullopt, Stored::other_hash, "remote", false},
                    BranchCase{"HashAsLastSynced", "synced", Stored::local_hash, "remote", false},
                    BranchCase{"EditedSinceLastSync", "edited", Stored::other_hash, "remote", true},
                    BranchCase{"NoRowSameContent", "remote", Stored::no_row, "remote", false},
                    BranchCase{"NoRowOtherContent", "mine", Stored::no_row, "remote", true},
                    BranchCase{"NullHashOtherContent", "mine", Stored::null_hash, "remote", true},
                    BranchCase{"NullHashSameContent", "remote", Stored::null_hash, "remote", false},
                    BranchCase{"EmptyContent", "", Stored::local_hash, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The name the copy would get at any second near now is taken by a folder
// with something in it, so the move cannot happen.
void block_conflict_copies(const fs::path& path) {
    const auto now = std::chrono::system_clock::now();
    // Names from two seconds back to thirty ahead cover the clock moving on while the download
    // runs; a folder with a file in it can be neither replaced by a rename nor removed as empty.
    for (int s = -2; s <= 30; ++s) {
        const auto target = conflict_copy_path(path, now + std::chrono::seconds(s));
        fs::create_directories(target);
        write_file(target / "keep", "x");
    }
}

TEST_F(DownloadTest, FailedMoveLeavesEverythingAsItWas) {
    const auto uid = service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "edited");
    // The row's hash differs from the local file, so the edit is known before anything is fetched
    // and the copy is made early.
    put({.local_path = path, .remote_uid = uid, .hash_sha256 = sha("older")});
    block_conflict_copies(path);

    auto done = download_file(*context_, entry, path);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("conflict copy: ")) << done.error();
    EXPECT_EQ(read_file(path), "edited");
    EXPECT_TRUE(activities().empty());
    EXPECT_EQ(row(path)->hash, sha("older"));
    // The failed early copy stops the download before the content is requested, and the self-write
    // mark is not set.
    EXPECT_FALSE(content_requested());
    EXPECT_FALSE(is_recent_self_write(*context_, path));
}

// With no row, the local file must be compared with the remote content first, so the copy is
// deferred; when it then fails, nothing is written and no row is recorded.
TEST_F(DownloadTest, DeferredMoveThatFailsWritesNothing) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "mine");
    block_conflict_copies(path);

    auto done = download_file(*context_, entry, path);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("conflict copy: ")) << done.error();
    EXPECT_EQ(read_file(path), "mine");
    EXPECT_TRUE(activities().empty());
    EXPECT_FALSE(row(path));
}

TEST_F(DownloadTest, DetailWithoutDownloadUrlTouchesNothing) {
    const auto uid = service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "mine");
    // The file's detail answer has a null downloadUrl; the download reads the detail before any
    // local change, so the error leaves everything untouched.
    service_.inject({.method = "GET", .path_prefix = "/api/drive/files/" + uid, .status = 200,
                     .body = R"({"uid":")" + uid + R"(","name":"a.txt","type":"file","downloadUrl":null,)"
                             R"("version":1,"updatedAt":"x","size":"6"})"});

    auto done = download_file(*context_, entry, path);
    EXPECT_EQ(error_of(done), "no downloadUrl");
    EXPECT_EQ(read_file(path), "mine");
    EXPECT_TRUE(conflict_copies().empty());
    EXPECT_TRUE(activities().empty());
    EXPECT_FALSE(row(path));
}

TEST_F(DownloadTest, ContentMissingAfterEarlyCopyKeepsTheCopy) {
    const auto uid = service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "edited");
    put({.local_path = path, .remote_uid = uid, .hash_sha256 = sha("older")});
    // The early conflict copy is made before the content request, which then answers 404.
    service_.inject({.method = "GET", .path_prefix = "/content/", .status = 404, .body = R"({"error":"gone"})"});

    auto done = download_file(*context_, entry, path);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("dl 404 Not Found")) << done.error();
    // The local file has already been moved to the copy, so the path is empty and the copy
    // remains; the row keeps its old hash.
    EXPECT_FALSE(fs::exists(path));
    const auto copies = conflict_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), "edited");
    ASSERT_EQ(activities().size(), 1u);
    EXPECT_EQ(activities()[0][0], "conflict");
    EXPECT_EQ(row(path)->hash, sha("older"));
}

TEST_F(DownloadTest, ContentMissingBeforeDeferredCopyMakesNone) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "mine");
    // Here the copy would only be made once the content is in, so a 404 leaves the local file
    // where it was.
    service_.inject({.method = "GET", .path_prefix = "/content/", .status = 404, .body = R"({"error":"gone"})"});

    EXPECT_FALSE(download_file(*context_, entry, path));
    EXPECT_EQ(read_file(path), "mine");
    EXPECT_TRUE(conflict_copies().empty());
    EXPECT_TRUE(activities().empty());
}

// Taken for "no row", a lookup that failed would set the user's synced file
// aside as a conflict and write the service's content over it.
TEST_F(DownloadTest, RowThatCannotBeLookedUpLeavesTheLocalFileAlone) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "a local file" : "no local file");
        const std::string name = local ? "a.txt" : "b.txt";
        service_.add_file("", name, "remote");
        const ApiFile entry = listed(name);
        const fs::path path = folder() / name;
        if (local) write_file(path, "mine");
        service_.clear_requests();
        // Makes the sync table unusable, so the row lookup fails with a "sqlite: " error instead
        // of reporting no row.
        ASSERT_NO_FATAL_FAILURE(break_table());

        auto done = download_file(*context_, entry, path);
        EXPECT_TRUE(error_of(done).starts_with("sqlite: ")) << error_of(done);
        if (local) {
            EXPECT_EQ(read_file(path), "mine");
            // The failed lookup stops the download before the service is asked for anything.
            EXPECT_TRUE(service_.requests().empty());
        } else {
            // Written without a row, the file would go back up as a new one.
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_TRUE(conflict_copies().empty());
        EXPECT_TRUE(activities().empty());
        // The next case starts from a table again.
        state_->db->with_lock([](Database& db) { ASSERT_TRUE(sync_table::create(db)); });
    }
}

TEST_F(DownloadTest, UidHeldByAnotherPathFailsTheRecordAfterTheWrite) {
    const auto uid = service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    // Another path's row already holds this uid, so recording the new row breaks the unique index
    // on remote_uid.
    put({.local_path = "/elsewhere/a.txt", .remote_uid = uid});

    auto done = download_file(*context_, entry, path);
    EXPECT_EQ(error_of(done), "sqlite: UNIQUE constraint failed: sync_state.remote_uid");
    // The content is written before the row, so it stays at the path even though no row or
    // activity follows.
    EXPECT_EQ(read_file(path), "remote");
    EXPECT_FALSE(row(path));
    EXPECT_TRUE(activities().empty());
}

TEST_F(DownloadTest, ListingVersionIsRecordedAndMissingParentsAreMade) {
    service_.add_file("", "a.txt", "remote");
    ApiFile entry = listed("a.txt");
    // The version comes from the listing entry as it is, even a negative one.
    entry.version = -7;
    // Neither x nor x/y exists yet; the download creates both.
    const fs::path path = folder() / "x" / "y" / "a.txt";

    ASSERT_TRUE(download_file(*context_, entry, path));
    EXPECT_EQ(read_file(path), "remote");
    EXPECT_EQ(row(path)->version_remote, -7);
    // The negative version appears in the message unchanged; "remote" is 6 bytes.
    EXPECT_EQ(activities().back()[2], "Scaricato v-7 (6 byte)");
}

TEST_F(DownloadTest, ParentThatIsAFileFailsTheWrite) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    // A regular file named plain stands where the parent folder would have to be.
    write_file(folder() / "plain", "x");
    const fs::path path = folder() / "plain" / "a.txt";

    auto done = download_file(*context_, entry, path);
    EXPECT_EQ(error_of(done), "write: Not a directory");
    EXPECT_TRUE(activities().empty());
    EXPECT_FALSE(is_recent_self_write(*context_, path));
    // The write is checked before the content is fetched, so no request is made.
    EXPECT_FALSE(content_requested());
}

TEST_F(DownloadTest, FolderAtThePathCannotBeRead) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    // A folder at the path cannot be read as the local file, and the download stops before any
    // request.
    fs::create_directories(folder() / "a.txt");

    auto done = download_file(*context_, entry, folder() / "a.txt");
    EXPECT_EQ(error_of(done), "read: Is a directory");
    EXPECT_FALSE(content_requested());
    EXPECT_TRUE(activities().empty());
}

TEST_F(DownloadTest, InvalidBytesInThePathAreStoredReplaced) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    // The name holds a byte sequence that is not valid UTF-8.
    const fs::path path = folder() / "caf\xe9.txt";
    ASSERT_TRUE(download_file(*context_, entry, path));
    EXPECT_EQ(read_file(path), "remote");
    // The file on disk keeps the raw name, while the row and the activity store the name with the
    // invalid bytes replaced.
    EXPECT_TRUE(row(folder() / "caf\xef\xbf\xbd.txt"));
    EXPECT_EQ(activities().back()[1], (folder() / "caf\xef\xbf\xbd.txt").string());
}

// Names in the sync folder other than the file itself and its conflict copies.
std::vector<std::string> leftovers(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        // Anything else, such as a transfer file or an editor's temporary file, counts as left
        // over.
        if (name != keep && name.find(" (conflitto ") == std::string::npos) out.push_back(name);
    }
    return out;
}

// What the user does to the local file while the content answer is delayed.
enum class During { nothing, save, create, remove, save_remote_content, replace_by_rename };

struct InFlightCase {
    const char* name;
    std::optional<std::string> before;  // the local file when the download starts (synced), none: no file
    During during;
    std::optional<std::string> copy;    // the conflict copy's content, none: no copy
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class DownloadInFlight : public DownloadTest, public testing::WithParamInterface<InFlightCase> {};

// The content answer is delayed; the user acts inside the delay. Whatever the
// user saved must survive: at the path, or in a conflict copy beside it.
TEST_P(DownloadInFlight, LooksAgainRightBeforeTheWrite) {
    const auto& c = GetParam();
    const auto uid = service_.add_file("", "a.txt", "remote version");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    if (c.before) {
        write_file(path, *c.before);
        // The row records the local file as synced with its current hash, so on its own it would
        // be replaced without a copy.
        put({.local_path = path, .remote_uid = "old", .hash_sha256 = sha(*c.before)});
    }
    // The content answer is held back 1.2 s, so the change made in the switch below lands while it
    // is in flight.
    service_.inject({.method = "GET", .path_prefix = "/content/", .delay = 1200ms});

    std::expected<void, std::string> done;
    // done is shared with the thread and read only after join.
    std::thread download([&] { done = download_file(*context_, entry, path); });
    // The service logs the request before it holds it back: the change lands while the content is on its way.
    const bool in_flight = service_.wait_for_requests([](const auto& log) {
        return !log.empty() && log.back().path.starts_with("/content/");
    });
    switch (c.during) {
        case During::nothing: break;
        case During::save: write_file(path, "my save"); break;
        case During::create: write_file(path, "my new file"); break;
        case During::remove: fs::remove(path); break;
        case During::save_remote_content: write_file(path, "remote version"); break;
        // The save replaces the file at the path by a rename, as many editors do, so the path ends
        // up on a new inode.
        case During::replace_by_rename:
            write_file(folder() / ".a.txt.swp", "saved by rename");
            fs::rename(folder() / ".a.txt.swp", path);
            break;
    }
    download.join();
    // Checked only after the join, so a failed assertion never leaves a running thread behind.
    ASSERT_TRUE(in_flight);

    ASSERT_TRUE(done) << done.error();
    // Whatever the user did, the path ends up with the service's content.
    EXPECT_EQ(read_file(path), "remote version");
    const auto copies = conflict_copies();
    if (c.copy) {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), *c.copy);
        EXPECT_EQ(activities().front(),
                  (std::vector<std::string>{"conflict", path.string(), "Conflitto salvato come " + copies[0].string()}));
    } else {
        EXPECT_TRUE(copies.empty());
    }
    EXPECT_EQ(activities().back()[0], "pull");
    EXPECT_EQ(row(path)->hash, sha("remote version"));
    // Neither a transfer file nor the editor's temporary name is left in the folder.
    EXPECT_EQ(leftovers(folder(), "a.txt"), std::vector<std::string>{});
}

// Saving the same bytes as the service needs no copy, and a removed file leaves nothing to keep.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadInFlight,
    testing::Values(InFlightCase{"SyncedFileLeftAlone", "synced", During::nothing, std::nullopt},
                    InFlightCase{"SyncedFileSaved", "synced", During::save, "my save"},
                    InFlightCase{"SyncedFileReplacedByRename", "synced", During::replace_by_rename, "saved by rename"},
                    InFlightCase{"NoFileThenOneCreated", std::nullopt, During::create, "my new file"},
                    InFlightCase{"SyncedFileRemoved", "synced", During::remove, std::nullopt},
                    InFlightCase{"SavedWithTheRemoteContent", "synced", During::save_remote_content, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The watcher's event for the download's own write is hidden; a save that
// lands right after it, inside the same window, is the user's and is not.
TEST_F(DownloadTest, SaveRightAfterTheWriteIsNotHidden) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    ASSERT_TRUE(download_file(*context_, entry, path));
    EXPECT_TRUE(is_recent_self_write(*context_, path));

    write_file(path, "remote, then my edit");
    // A write by the user right after the download's own write, within the same window, must still
    // be reported.
    EXPECT_FALSE(is_recent_self_write(*context_, path));
}

// A save that lands between the download's last look and its rename: by a
// rename over the file (an editor's save) or in place. It must survive as the
// conflict copy; the path takes the downloaded content.
TEST_F(DownloadTest, SaveBetweenTheLastLookAndTheWriteIsKeptAsTheConflictCopy) {
    enum class Save { by_rename, in_place };
    for (const Save save : {Save::by_rename, Save::in_place}) {
        SCOPED_TRACE(save == Save::by_rename ? "by rename" : "in place");
        const std::string name = save == Save::by_rename ? "renamed.txt" : "in-place.txt";
        service_.add_file("", name, "remote");
        const ApiFile entry = listed(name);
        const fs::path path = folder() / name;
        write_file(path, "synced");
        // The row holds the local file's hash, so the download replaces it without a copy unless a
        // save lands late.
        put({.local_path = path, .hash_sha256 = sha("synced"), .kind = "kept"});

        bool saved = false;
        // The hook runs with the target path right before the swap; std::exchange lets it act on
        // the first call only.
        set_commit_hook([&](const fs::path& target) {
            if (std::exchange(saved, true)) return;
            if (save == Save::by_rename) {
                write_file(folder() / ".save", "my edit");
                fs::rename(folder() / ".save", target);
            } else {
                write_file(target, "my edit, in place");
            }
        });
        auto done = download_file(*context_, entry, path);
        // Cleared right away, because the hook captures this loop's locals by reference.
        set_commit_hook(nullptr);
        ASSERT_TRUE(done) << done.error();

        EXPECT_EQ(read_file(path), "remote");
        std::vector<fs::path> copies;
        for (const auto& copy : conflict_copies())
            if (copy.filename().string().starts_with(path.stem().string() + " (")) copies.push_back(copy);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), save == Save::by_rename ? "my edit" : "my edit, in place");
        // No ".velnor-part-" transfer file may be left after the swap.
        for (const auto& e : fs::directory_iterator(folder()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".velnor-part-")) << e.path();
    }
    const auto all = activities();
    // One conflict activity per iteration.
    EXPECT_EQ(std::ranges::count_if(all, [](const auto& a) { return a[0] == "conflict"; }), 2);
}

// With no conflict name to be had, the save goes back to its path and the
// download fails; the next pass finds the save.
TEST_F(DownloadTest, SaveInTheLastWindowWithNowhereToKeepItStaysAtItsPath) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "synced");
    put({.local_path = path, .hash_sha256 = sha("synced"), .kind = "kept"});
    bool saved = false;
    set_commit_hook([&](const fs::path& target) {
        if (std::exchange(saved, true)) return;
        // Blocks every copy name first, then saves by rename, so the late save has nowhere to go
        // but its own path.
        block_conflict_copies(target);
        write_file(folder() / ".save", "my edit");
        fs::rename(folder() / ".save", target);
    });
    auto done = download_file(*context_, entry, path);
    set_commit_hook(nullptr);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("write: ")) << done.error();
    // The save is put back at its path instead of being lost or overwritten.
    EXPECT_EQ(read_file(path), "my edit");
    for (const auto& e : fs::directory_iterator(folder()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velnor-part-")) << e.path();
}

// A FIFO where the file should be has no writer: opening it to read would
// wait for one for ever and stall the whole pull task.
TEST_F(DownloadTest, FifoAtThePathFailsAtOnce) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    // A FIFO with no writer; a blocking open for reading would wait on it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    // Run in a separate thread, so a hang shows up as a timeout instead of stalling the test.
    auto done = std::async(std::launch::async, [&] { return download_file(*context_, entry, path); });
    if (done.wait_for(10s) != std::future_status::ready) {
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a stuck reader go
        FAIL() << "the download waits on the FIFO";
    }
    // The download refuses a file that is not regular, without waiting for a writer.
    EXPECT_EQ(error_of(done.get()), "read: not a regular file");
    // The FIFO is left in place, and no content was requested.
    EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
    EXPECT_FALSE(content_requested());
}

// Restores the limit on file sizes when the test ends, however it ends.
class FileSizeLimit {
public:
    // Lowers only the soft limit and ignores SIGXFSZ, so a write past the limit fails with EFBIG
    // ("File too large") instead of killing the process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    // The limits in force before the test, put back by the destructor.
    rlimit saved_{};
    // The SIGXFSZ handler in force before the test, put back by the destructor.
    sighandler_t previous_;
};

// How the download is broken: the connection drops, the body is cut short, the content answers
// 404, or the local write runs out of room.
enum class Cut { dropped, truncated, not_found, write_fails };

struct CutCase {
    const char* name;
    Cut cut;
    const char* error_start;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class DownloadCut : public DownloadTest, public testing::WithParamInterface<CutCase> {};

// However the transfer or the write breaks, the old file stays whole and no
// piece of the new content is left anywhere in the folder.
TEST_P(DownloadCut, LeavesTheOldFileWholeAndNothingBehind) {
    const auto& c = GetParam();
    // 256 KiB, more than the 64 KiB file size limit, so the write_fails case breaks partway
    // through the write.
    const std::string remote(256 * 1024, 'r');
    service_.add_file("", "a.txt", remote);
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "old synced");
    // The row's hash matches the old file, so without the cut it would be replaced without a copy.
    put({.local_path = path, .remote_uid = "old", .hash_sha256 = sha("old synced")});
    switch (c.cut) {
        case Cut::dropped:
            service_.inject({.method = "GET", .path_prefix = "/content/", .drop_connection = true});
            break;
        case Cut::truncated:
            service_.inject({.method = "GET", .path_prefix = "/content/", .status = 200, .body = remote.substr(0, 1000),
                             .content_type = "application/octet-stream", .truncate_body = true});
            break;
        case Cut::not_found:
            service_.inject({.method = "GET", .path_prefix = "/content/", .status = 404, .body = R"({"error":"x"})"});
            break;
        case Cut::write_fails: break;
    }

    std::expected<void, std::string> done;
    {
        // The limit covers only the download, so the checks below can read and write files again.
        std::optional<FileSizeLimit> limit;
        if (c.cut == Cut::write_fails) limit.emplace(64 * 1024);
        done = download_file(*context_, entry, path);
    }

    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    EXPECT_EQ(read_file(path), "old synced");
    // No transfer file, whole or in part, is left beside the old file.
    EXPECT_EQ(leftovers(folder(), "a.txt"), std::vector<std::string>{});
    EXPECT_TRUE(conflict_copies().empty());
    EXPECT_EQ(row(path)->hash, sha("old synced"));
    EXPECT_TRUE(activities().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadCut,
    testing::Values(CutCase{"ConnectionDropped", Cut::dropped, "dl http: "},
                    CutCase{"BodyTruncated", Cut::truncated, "dl body: "},
                    CutCase{"NotFound", Cut::not_found, "dl 404 Not Found"},
                    CutCase{"WriteFailsHalfWay", Cut::write_fails, "write: File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// Made read-only as its owner would find it: the permission bits for a
// user, the immutable flag for root (whom the bits do not stop).
void set_read_only(const fs::path& folder, bool read_only) {
    // Outside root the permission bits are enough.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(folder.c_str(), read_only ? 0555 : 0755), 0);
        return;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The flags are read first, so only the immutable bit changes and the others are kept.
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = read_only ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
}

// Searched recursively, because the folder being written to may have been renamed meanwhile.
std::vector<fs::path> transfer_files_below(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().starts_with(".velnor-part-")) found.push_back(e.path());
    return found;
}

using test_support::FileSystemAs;
using test_support::FileSystemLimits;
using test_support::kFatLike;

// The folder the content is written into is renamed, or made read-only,
// while the content is on its way: the download fails or not, but its file
// in the making is gone at the latest after the next pull pass. Where the
// file system has unnamed files, there is none to see in the first place.
TEST_F(DownloadTest, FolderChangedDuringTheTransferKeepsNoFileInTheMaking) {
    enum class Change { renamed, read_only };
    for (const bool named : {false, true}) {
        // named false keeps unnamed transfer files; named true forces the named kind, for the rest
        // of that loop pass.
        FileSystemAs limits({.no_unnamed_files = named});
        for (const Change change : {Change::renamed, Change::read_only}) {
            SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") +
                         (change == Change::renamed ? "renamed" : "read-only"));
            const std::string name = std::string(named ? "named-" : "") +
                                     (change == Change::renamed ? "moved" : "locked");
            const auto sub = service_.add_folder("", name);
            service_.add_file(sub, "a.txt", "remote version");
            const auto files = list_remote_folder(*context_, sub);
            ASSERT_TRUE(files && files->size() == 1u);
            const fs::path path = folder() / name / "a.txt";
            fs::create_directories(path.parent_path());
            // Holds the content back 800 ms, long enough to rename or lock the folder while it is
            // in flight.
            service_.inject({.method = "GET", .path_prefix = "/content/", .delay = 800ms});

            std::expected<void, std::string> done;
            std::thread download([&] { done = download_file(*context_, files->front(), path); });
            ASSERT_TRUE(service_.wait_for_requests([](const auto& log) {
                return !log.empty() && log.back().path.starts_with("/content/");
            }));
            // An unnamed transfer file shows no entry; a named one shows exactly one.
            EXPECT_EQ(transfer_files_below(folder()).size(), named ? 1u : 0u);
            if (change == Change::renamed) {
                // The download goes on with its parent renamed away under it.
                fs::rename(path.parent_path(), folder() / (name + "-r1"));
            } else {
                set_read_only(path.parent_path(), true);
                // The download cannot land in a read-only folder.
                download.join();
                EXPECT_FALSE(done);
                set_read_only(path.parent_path(), false);
                // The next pull pass removes any transfer file that the failed download left
                // behind.
                ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder()));
            }
            // In the rename case the thread is still running and is joined here.
            if (download.joinable()) download.join();
            EXPECT_EQ(transfer_files_below(folder()), std::vector<fs::path>{});
        }
    }
}

// While the content arrives nothing new is to be seen beside the target,
// neither for a new file nor for one that is replaced: no other program can
// edit, rename or move a file in the making.
TEST_F(DownloadTest, NothingOfATransferIsVisibleWhileTheContentArrives) {
    for (const bool replaces : {false, true}) {
        SCOPED_TRACE(replaces ? "replaces a synced file" : "a new file");
        const std::string name = replaces ? "synced.txt" : "new.txt";
        service_.add_file("", name, "remote version");
        const ApiFile entry = listed(name);
        const fs::path path = folder() / name;
        if (replaces) {
            write_file(path, "synced");
            put({.local_path = path, .hash_sha256 = sha("synced")});
        }
        // Sorted, so two listings compare regardless of directory order.
        const auto names_now = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
            std::ranges::sort(names);
            return names;
        };
        const auto before = names_now();
        service_.clear_requests();
        service_.inject({.method = "GET", .path_prefix = "/content/", .delay = 600ms});
        std::expected<void, std::string> done;
        std::thread download([&] { done = download_file(*context_, entry, path); });
        ASSERT_TRUE(service_.wait_for_requests([](const auto& log) {
            return !log.empty() && log.back().path.starts_with("/content/");
        }));
        // While the content is held back, the folder lists exactly the same names as before.
        EXPECT_EQ(names_now(), before);
        download.join();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(path), "remote version");
        auto after = before;
        // For a new file only its own name is added; a replaced file changes no names.
        if (!replaces) after.push_back(name);
        std::ranges::sort(after);
        EXPECT_EQ(names_now(), after);
    }
}

// The name a replacing download gives its file for the swap lives for an
// instant; the watcher's events for it come later, and must still read as
// the engine's own, or each download would be reported as a local deletion.
TEST_F(DownloadTest, NameOfTheSwapStillReadsAsTheEnginesOnceItIsGone) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    write_file(path, "synced");
    put({.local_path = path, .hash_sha256 = sha("synced")});
    // Non-blocking, so the read loop stops once the queue is empty instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);

    ASSERT_TRUE(download_file(*context_, entry, path));
    std::vector<std::string> names;
    // Aligned so the buffer can be read as inotify_event records.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && std::string(event->name) != "a.txt") names.push_back(event->name);
            // Each record is the fixed header followed by len bytes of name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // The swap produces at least one event whose name is not the target's.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        EXPECT_FALSE(fs::exists(folder() / name)) << name;
        // Those names no longer exist, yet are still recognized as the download's own.
        EXPECT_TRUE(is_transfer_file(folder() / name)) << name;
    }
    // A name of the same form that the download never used is not recognized, so recognition is
    // not by prefix alone.
    EXPECT_FALSE(is_transfer_file(folder() / ".velnor-part-1-0123456789abcdef"));
    EXPECT_EQ(read_file(path), "remote");
}

// Where the transfer file must have a name, another program may touch it
// while the content arrives (an indexer, a backup tool): what it left there
// is not what the service sent, and is not swapped in.
TEST_F(DownloadTest, NamedTransferFileChangedByAnotherProgramIsNotSwappedIn) {
    FileSystemAs limits({.no_unnamed_files = true});
    enum class Touch { appended, truncated, renamed_away };
    for (const Touch touch : {Touch::appended, Touch::truncated, Touch::renamed_away}) {
        // The trace shows the Touch value as a number.
        SCOPED_TRACE(static_cast<int>(touch));
        const std::string name = "t" + std::to_string(static_cast<int>(touch)) + ".txt";
        // 300 KiB of content, so the truncation to 1000 bytes really shortens it.
        service_.add_file("", name, std::string(300 * 1024, 'r'));
        const ApiFile entry = listed(name);
        const fs::path path = folder() / name;
        write_file(path, "synced");
        put({.local_path = path, .hash_sha256 = sha("synced")});
        // Touched once the content is all there, before it is swapped in.
        set_commit_hook([&](const fs::path&) {
            const auto parts = transfer_files_below(folder());
            ASSERT_EQ(parts.size(), 1u);
            switch (touch) {
                case Touch::appended: {
                    const int fd = ::open(parts[0].c_str(), O_WRONLY | O_APPEND);
                    ASSERT_EQ(::write(fd, "junk", 4), 4);
                    ::close(fd);
                    break;
                }
                case Touch::truncated: fs::resize_file(parts[0], 1000); break;
                case Touch::renamed_away:
                    // Moved away and replaced by a new file with the same bytes: the content
                    // matches, but it is no longer the file the download wrote.
                    fs::rename(parts[0], folder() / ("moved-by-a-tool-" + name));
                    write_file(parts[0], std::string(300 * 1024, 'r'));
                    break;
            }
        });
        auto done = download_file(*context_, entry, path);
        set_commit_hook(nullptr);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("write: ")) << done.error();
        // The swap is refused, so the synced file and its row stay as they were.
        EXPECT_EQ(read_file(path), "synced");
        EXPECT_EQ(row(path)->hash, sha("synced"));
        std::error_code ignored;
        // Removes the moved original, which the test made itself.
        fs::remove(folder() / ("moved-by-a-tool-" + name), ignored);
        // What another program put under the name is its own, and stays.
        const auto parts = transfer_files_below(folder());
        // Only the file the test put under the name is left; the download does not delete it.
        EXPECT_EQ(parts.size(), touch == Touch::renamed_away ? 1u : 0u);
        for (const auto& part : parts) fs::remove(part);
    }
}

// FAT and exFAT have neither unnamed files, nor renames that refuse to
// replace or swap, nor hard links: a download still lands, a synced file is
// still replaced, and a file of the user's at the path is still set aside,
// never overwritten.
TEST_F(DownloadTest, FileSystemsWithoutRenameFlagsOrLinksStillDownload) {
    // kFatLike lacks unnamed files, rename flags and hard links all at once; the other entries
    // each lack only some of them.
    const struct {
        const char* name;
        FileSystemLimits limits;
    } systems[] = {
        {"FAT and exFAT", kFatLike},
        {"no rename flags", {.no_unnamed_files = true, .no_rename_flags = true}},
        {"no hard links", {.no_unnamed_files = true, .no_hard_links = true}},
        {"unnamed files, no rename flags", {.no_rename_flags = true}},
    };
    for (const auto& system : systems) {
        SCOPED_TRACE(system.name);
        FileSystemAs limits(system.limits);
        const fs::path sub = folder() / system.name;
        fs::create_directories(sub);
        // Each system's entries of their own: a uid is recorded for one path only.
        const auto remote = [&](const std::string& name) {
            const std::string listed_as = std::string(system.name) + " " + name;
            service_.add_file("", listed_as, "remote " + name);
            return listed(listed_as);
        };
        // A new file.
        ASSERT_TRUE(download_file(*context_, remote("new.txt"), sub / "new.txt"));
        EXPECT_EQ(read_file(sub / "new.txt"), "remote new.txt");
        // A synced file, replaced.
        write_file(sub / "synced.txt", "synced");
        // The row's hash matches, so this file is replaced without a copy.
        put({.local_path = sub / "synced.txt", .hash_sha256 = sha("synced")});
        ASSERT_TRUE(download_file(*context_, remote("synced.txt"), sub / "synced.txt"));
        EXPECT_EQ(read_file(sub / "synced.txt"), "remote synced.txt");
        // A file of the user's, set aside.
        write_file(sub / "mine.txt", "mine");
        ASSERT_TRUE(download_file(*context_, remote("mine.txt"), sub / "mine.txt"));
        EXPECT_EQ(read_file(sub / "mine.txt"), "remote mine.txt");
        // Saved right before the swap, in place and by a new file at the path.
        for (const bool in_place : {true, false}) {
            const std::string name = in_place ? "late-save.txt" : "late-new.txt";
            if (in_place) {
                write_file(sub / name, "synced");
                put({.local_path = sub / name, .hash_sha256 = sha("synced")});
            }
            bool saved = false;
            set_commit_hook([&](const fs::path& target) {
                // In place it overwrites the synced file; otherwise it creates a file where there
                // was none, right before the swap.
                if (!std::exchange(saved, true)) write_file(target, "my late save of " + name);
            });
            auto done = download_file(*context_, remote(name), sub / name);
            set_commit_hook(nullptr);
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(read_file(sub / name), "remote " + name);
        }
        std::vector<std::string> copies;
        for (const auto& e : fs::directory_iterator(sub))
            if (e.path().filename().string().find(" (conflitto ") != std::string::npos)
                copies.push_back(read_file(e.path()).value_or(""));
        std::ranges::sort(copies);
        // The synced file is replaced without a copy; the user's file and both late saves each get
        // one.
        EXPECT_EQ(copies, (std::vector<std::string>{"mine", "my late save of late-new.txt",
                                                    "my late save of late-save.txt"}));
        // No transfer file is left under the emulated limits either.
        EXPECT_EQ(transfer_files_below(sub), std::vector<fs::path>{});
    }
}

// A link at the path is the user's, whatever it points at: the download
// neither follows it, nor swaps it out, nor asks the service for anything.
TEST_F(DownloadTest, SymbolicLinkAtThePathIsNeitherFollowedNorReplaced) {
    service_.add_file("", "a.txt", "remote");
    const ApiFile entry = listed("a.txt");
    const fs::path path = folder() / "a.txt";
    const fs::path outside = temp_.path() / "outside.txt";
    // A target with the service's content, one with other content, and a dangling link all get the
    // same refusal.
    for (const std::optional<std::string> target : {std::optional<std::string>{"remote"},
                                                     std::optional<std::string>{"other"}, std::optional<std::string>{}}) {
        SCOPED_TRACE(target.value_or("dangling"));
        std::error_code ignored;
        // Clears the link and its target from the previous iteration.
        fs::remove(outside, ignored);
        fs::remove(path, ignored);
        if (target) write_file(outside, *target);
        fs::create_symlink(outside, path);
        service_.clear_requests();
        auto done = download_file(*context_, entry, path);
        EXPECT_EQ(error_of(done), "a symbolic link stands at the path");
        EXPECT_TRUE(fs::is_symlink(path));
        // The link's target is neither written nor read over.
        if (target) EXPECT_EQ(read_file(outside), *target);
        EXPECT_TRUE(service_.requests().empty());
        EXPECT_TRUE(conflict_copies().empty());
    }
    EXPECT_TRUE(activities().empty());
}

TEST_F(DownloadTest, LargeContentArrivesWholeAndKeepsTheFilesMode) {
    // 24 MiB plus 7 bytes, an odd length; every byte is derived from its index, so a misplaced or
    // lost chunk changes the content.
    std::string remote(24 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>((i * 2654435761u) >> 13);
    service_.add_file("", "big.bin", remote);
    const ApiFile entry = listed("big.bin");
    const fs::path path = folder() / "big.bin";
    write_file(path, "old");
    // Mode 0700, which the new file must keep.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    put({.local_path = path, .remote_uid = "old", .hash_sha256 = sha("old")});

    ASSERT_TRUE(download_file(*context_, entry, path));
    // EXPECT_TRUE on the comparison keeps gtest from printing 24 MiB on failure.
    EXPECT_TRUE(read_file(path) == remote);
    EXPECT_EQ(row(path)->hash, sha(remote));
    EXPECT_EQ(row(path)->size, static_cast<std::int64_t>(remote.size()));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

// Sets both the access and the modification time; AT_SYMLINK_NOFOLLOW changes a link itself
// instead of its target.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds, int flags = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0);
}

// 2026-03-04 05:06:07 UTC, shown in a fixed zone one hour east of UTC.
class ConflictCopyName : public testing::TestWithParam<std::pair<const char*, const char*>> {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
    }
    // The 900 ms fraction must not appear in the name, which shows whole seconds only.
    static constexpr auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 900ms;
};

TEST_P(ConflictCopyName, KeepsStemAndExtensionAroundLocalTime) {
    const auto [path, expected] = GetParam();
    // native() compares the raw bytes of the path.
    EXPECT_EQ(conflict_copy_path(path, when).native(), expected);
}

// The last dot splits stem from extension; a name that begins with a dot has no extension; a
// trailing dot keeps an empty extension after the marker; a relative name gets "./"; invalid bytes
// are replaced.
INSTANTIATE_TEST_SUITE_P(
    Names, ConflictCopyName,
    testing::Values(
        std::pair{"/s/report.final.pdf", "/s/report.final (conflitto 20260304-060607).pdf"},
        std::pair{"/s/README", "/s/README (conflitto 20260304-060607)"},
        std::pair{"/s/.env", "/s/.env (conflitto 20260304-060607)"},
        std::pair{"/s/notes.", "/s/notes (conflitto 20260304-060607)."},
        std::pair{"/s/d/..foo", "/s/d/. (conflitto 20260304-060607).foo"},
        std::pair{"README.md", "./README (conflitto 20260304-060607).md"},
        std::pair{"/s/r\xff\xe2\x82.t\xc3", "/s/r\xef\xbf\xbd\xef\xbf\xbd (conflitto 20260304-060607).t\xef\xbf\xbd"}));

TEST(ConflictCopyNow, UsesTheCurrentTime) {
    const auto before = std::chrono::system_clock::now();
    const auto copy = conflict_copy_path("/s/a.txt");
    const auto after = std::chrono::system_clock::now();
    // The clock may tick between the two reads, so either bound is accepted.
    EXPECT_TRUE(copy == conflict_copy_path("/s/a.txt", before) || copy == conflict_copy_path("/s/a.txt", after))
        << copy;
}

TEST(FileMtimeSecs, WholeSecondsLinksFollowedZeroWhenUnknown) {
    TempFolder dir("velnor-download");
    const auto file = dir.path() / "f.txt";
    write_file(file, "x");
    // The fraction of 999 ms is dropped, not rounded up.
    set_mtime(file, 1234567890, 999'000'000);
    EXPECT_EQ(file_mtime_secs(file), 1234567890);

    const auto link = dir.path() / "link";
    fs::create_symlink(file, link);
    // Changes the link's own time; file_mtime_secs follows the link and reports the target's.
    set_mtime(link, 1000, 0, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(file_mtime_secs(link), 1234567890);

    const auto old = dir.path() / "old.txt";
    write_file(old, "y");
    // A time before the epoch reads as 0, like a missing file or a dangling link below.
    set_mtime(old, -100, 0);
    EXPECT_EQ(file_mtime_secs(old), 0);

    EXPECT_EQ(file_mtime_secs(dir.path() / "missing"), 0);
    fs::remove(file);
    EXPECT_EQ(file_mtime_secs(link), 0);
}

}  // namespace
}  // namespace velnor::sync
