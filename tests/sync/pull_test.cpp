#include "src/sync/pull.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "src/sync/hash.h"
#include "src/sync/log.h"
#include "src/sync/push.h"
#include "src/sync/tasks.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tests/support/sync/turn_fault.h"
#include "tests/support/sync/waiting.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::read_file;
using test_support::ServiceStateTest;
using test_support::write_file;

constexpr Timings kFast{.pull_first_wait = 10ms,
                        .pull_interval = 50ms,
                        .scan_delay = 20ms,
                        .stop_check = 50ms,
                        .self_write_window = 5000ms,
                        .debounce_timeout = 50ms};

json entry_json(const std::string& uid, const std::string& name, const std::string& type, int version = 1,
                const std::string& updated_at = "t1") {
    return {{"uid", uid}, {"name", name}, {"type", type}, {"size", "1"}, {"version", version},
            {"updatedAt", updated_at}};
}

// Collects what the engine logs while it lives.
class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        auto logger = std::make_shared<spdlog::logger>(std::string(kLogTarget), sink_);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~CapturedLog() { spdlog::drop(std::string(kLogTarget)); }
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& line : lines)
            if (line.ends_with('\n')) line.pop_back();
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A real state database and sync folder, the test service on loopback and a
// recording emitter; the task, when started, runs on a thread of its own.
class PullTest : public ServiceStateTest {
protected:
    PullTest() : ServiceStateTest("velnor-pull", kFast) {}

    void TearDown() override {
        if (!state_) return;
        state_->running->with_lock([](RunState& run) { run.running = false; });
        if (task_.joinable()) task_.join();
    }

    std::expected<void, std::string> pass() { return pull_folder(*context_, std::nullopt, folder()); }

    // The next root listing answers with these entries instead of the tree.
    void list_root_as(const json& files) {
        service_.inject({.method = "GET", .path_prefix = "/api/drive/files", .status = 200,
                         .body = json{{"files", files}}.dump()});
    }

    std::vector<std::string> events_named(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : emitter_->events())
            if (e.name == name) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return out;
    }

    std::vector<std::string> activity_paths(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:activity" && e.payload["kind"] == kind) out.push_back(e.payload["path"]);
        return out;
    }

    // Targets of the requests, "?parentId=" listings and "/{uid}" details alike.
    std::vector<std::string> requested(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& r : service_.requests())
            if (r.target.starts_with(prefix)) out.push_back(r.target);
        return out;
    }
    std::size_t listings() const {
        std::size_t n = 0;
        for (const auto& r : service_.requests()) n += r.path == "/api/drive/files";
        return n;
    }

    // "first" pushed and recorded, then "second" sent whole to a service that
    // keeps it and cuts its answer: the engine does not know it was kept.
    void upload_first_then_second_unconfirmed(const fs::path& path) {
        write_file(path, "first");
        ASSERT_TRUE(push_file(*context_, path));
        write_file(path, "second");
        service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .stall = 50ms, .cut_after_stall = true});
        ASSERT_FALSE(push_file(*context_, path));
    }

    // "first" pushed and recorded, then a push of "second" on a thread of its
    // own whose answer the service holds back after keeping the file; returns
    // once the service holds it.
    std::thread upload_awaiting_its_answer(const fs::path& path, bool answer_cut,
                                           std::expected<void, std::string>& pushed) {
        write_file(path, "first");
        EXPECT_TRUE(push_file(*context_, path));
        write_file(path, "second");
        service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .stall = 400ms,
                         .cut_after_stall = answer_cut});
        std::thread pusher([&, path] { pushed = push_file(*context_, path); });
        EXPECT_TRUE(eventually([&] {
            const auto item = service_.find("", path.filename());
            return item && item->content == "second";
        }));
        return pusher;
    }

    void start_task(std::uint64_t generation = 1) {
        state_->running->store(RunState{true, generation});
        task_done_ = false;
        task_ = std::thread([this, run = RunToken(state_->running, generation)] {
            periodic_pull_task(make_sync_context(*state_), run);
            task_done_ = true;
        });
    }
    void stop() { state_->running->with_lock([](RunState& run) { run.running = false; }); }

    std::thread task_;
    std::atomic<bool> task_done_{false};
};

TEST_F(PullTest, MirrorsTheTreeDepthFirst) {
    const auto docs = service_.add_folder("", "docs");
    const auto deep = service_.add_folder(docs, "deep");
    service_.add_folder("", "empty");
    service_.add_file(docs, "a.txt", "A");
    service_.add_file(deep, "b.txt", "B");
    service_.add_file("", "top.txt", "T");

    ASSERT_TRUE(pass());

    EXPECT_EQ(read_file(folder() / "docs" / "a.txt"), "A");
    EXPECT_EQ(read_file(folder() / "docs" / "deep" / "b.txt"), "B");
    EXPECT_EQ(read_file(folder() / "top.txt"), "T");
    EXPECT_TRUE(fs::is_directory(folder() / "empty"));
    EXPECT_TRUE(fs::is_empty(folder() / "empty"));
    // The service lists folders first, by name: docs's subtree comes before "empty" and the root's file.
    EXPECT_EQ(activity_paths("pull"),
              (std::vector<std::string>{(folder() / "docs" / "deep" / "b.txt").string(),
                                        (folder() / "docs" / "a.txt").string(), (folder() / "top.txt").string()}));
    EXPECT_EQ(listings(), 4u);
    EXPECT_TRUE(events_named("sync:error").empty());
}

TEST_F(PullTest, EmptyRootSucceeds) {
    ASSERT_TRUE(pass());
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_EQ(listings(), 1u);
}

TEST_F(PullTest, FetchesOnlyWhatChangedOrWentMissing) {
    const auto docs = service_.add_folder("", "docs");
    const auto a = service_.add_file(docs, "a.txt", "A");
    const auto b = service_.add_file(docs, "b.txt", "B");
    const auto c = service_.add_file("", "c.txt", "C");
    ASSERT_TRUE(pass());

    service_.clear_requests();
    ASSERT_TRUE(pass());
    EXPECT_TRUE(requested("/api/drive/files/").empty());
    EXPECT_TRUE(requested("/content/").empty());

    service_.clear_requests();
    fs::remove(folder() / "docs" / "a.txt");
    ASSERT_TRUE(service_.set_file_content(c, "C2"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(requested("/api/drive/files/"),
              (std::vector<std::string>{"/api/drive/files/" + a, "/api/drive/files/" + c}));
    EXPECT_EQ(read_file(folder() / "docs" / "a.txt"), "A");
    EXPECT_EQ(read_file(folder() / "c.txt"), "C2");
    (void)b;
}

// A pull right after a push must know the service's entry as the pushed file:
// taking it for a change made elsewhere would set a save made since aside as
// a conflict and write the older content over it.
TEST_F(PullTest, PushedFileIsNotPulledBackOverALaterSave) {
    const fs::path path = folder() / "docs" / "a.txt";
    write_file(path, "first");
    ASSERT_TRUE(push_file(*context_, path));
    write_file(path, "second, not pushed yet");

    service_.clear_requests();
    ASSERT_TRUE(pass());
    EXPECT_EQ(read_file(path), "second, not pushed yet");
    EXPECT_TRUE(activity_paths("conflict").empty());
    EXPECT_TRUE(requested("/content/").empty());
}

// The service kept an upload whose answer was cut: the engine cannot know it
// did. When the pull brings that content back while the user has saved again,
// it is the engine's own upload, not a change made elsewhere.
TEST_F(PullTest, OwnUploadWhoseAnswerWasLostIsNotTakenForARemoteChange) {
    const fs::path path = folder() / "a.txt";
    ASSERT_NO_FATAL_FAILURE(upload_first_then_second_unconfirmed(path));
    ASSERT_EQ(service_.find("", "a.txt")->content, "second");
    write_file(path, "third, saved since");

    ASSERT_TRUE(pass());
    EXPECT_EQ(read_file(path), "third, saved since");
    EXPECT_TRUE(activity_paths("conflict").empty());
    ASSERT_TRUE(push_file(*context_, path));
    EXPECT_EQ(service_.find("", "a.txt")->content, "third, saved since");

    // A change made elsewhere afterwards is one again.
    write_file(path, "fourth");
    ASSERT_TRUE(service_.set_file_content(service_.find("", "a.txt")->uid, "from elsewhere"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(read_file(path), "from elsewhere");
    EXPECT_EQ(activity_paths("conflict").size(), 1u);
}

// The same unconfirmed upload, but the local file holds again what was last
// synced (a download put it there meanwhile): nothing of the user's is at
// stake, and the path takes what the service holds.
TEST_F(PullTest, OwnUploadComingBackReachesAFileThatHoldsWhatWasSynced) {
    const fs::path path = folder() / "a.txt";
    ASSERT_NO_FATAL_FAILURE(upload_first_then_second_unconfirmed(path));
    write_file(path, "first");

    ASSERT_TRUE(pass());
    EXPECT_EQ(read_file(path), "second");
    EXPECT_TRUE(activity_paths("conflict").empty());
}

// A pull that lists the service while an upload of the same path still waits
// for its answer sees the upload before the engine knows it was kept. Whenever
// the answer comes (or breaks off) against the pull's steps, the service's
// copy is the engine's own and a save made since stays at its path.
struct InFlightCase {
    const char* name;
    const char* delayed;  // the pull's request held up past the upload's answer, if any
    bool answer_cut;
};

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }

class PullDuringUpload : public PullTest, public testing::WithParamInterface<InFlightCase> {};

TEST_P(PullDuringUpload, SaveMadeSinceIsNotSetAside) {
    const auto& c = GetParam();
    const fs::path path = folder() / "a.txt";
    if (c.delayed) service_.inject({.method = "GET", .path_prefix = c.delayed, .delay = 900ms});
    std::expected<void, std::string> pushed;
    std::thread pusher = upload_awaiting_its_answer(path, c.answer_cut, pushed);
    write_file(path, "third, saved since");
    const auto passed = pass();
    pusher.join();
    ASSERT_TRUE(passed) << passed.error();
    // Kept and recorded, the upload was made though the file changed under
    // it; cut off, it is an error. Either way the save is pushed again below.
    EXPECT_EQ(pushed.has_value(), !c.answer_cut);

    EXPECT_EQ(read_file(path), "third, saved since");
    EXPECT_TRUE(activity_paths("conflict").empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    ASSERT_TRUE(push_file(*context_, path));
    EXPECT_EQ(service_.find("", "a.txt")->content, "third, saved since");
    ASSERT_TRUE(pass());
    EXPECT_EQ(read_file(path), "third, saved since");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PullDuringUpload,
    testing::Values(InFlightCase{"WhileTheAnswerIsAwaited", nullptr, false},
                    InFlightCase{"WhileTheAnswerIsAwaitedThenCut", nullptr, true},
                    InFlightCase{"AnswerBeforeTheLocalFileIsJudged", "/api/drive/files/", false},
                    InFlightCase{"CutAnswerBeforeTheLocalFileIsJudged", "/api/drive/files/", true},
                    InFlightCase{"AnswerBeforeTheContentArrives", "/content/", false},
                    InFlightCase{"CutAnswerBeforeTheContentArrives", "/content/", true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no file at the path there is nothing to keep: the pull writes what the
// service holds rather than leave the path empty until its next pass.
TEST_F(PullTest, FileRemovedWhileItsUploadAwaitsTheAnswerComesBackAtOnce) {
    const fs::path path = folder() / "a.txt";
    std::expected<void, std::string> pushed;
    std::thread pusher = upload_awaiting_its_answer(path, false, pushed);
    fs::remove(path);
    const auto passed = pass();
    pusher.join();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(read_file(path), "second");
}

struct LookupCase {
    const char* name;
    sync_table::AnyValue stored_version;
    sync_table::AnyValue stored_updated_at;
    int version;
    const char* updated_at;
    bool local_is_folder;
    bool fetched;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class PullLookup : public PullTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(PullLookup, DownloadsUnlessTheRowMatchesTheEntry) {
    const auto& c = GetParam();
    const auto uid = service_.add_file("", "f.txt", "remote");
    const fs::path path = folder() / "f.txt";
    if (c.local_is_folder) fs::create_directories(path);
    else write_file(path, "local");
    put({.local_path = path, .remote_uid = uid, .hash_sha256 = "h"});
    test_support::put_odd_value(*state_, path, sync_table::Column::version_remote, c.stored_version);
    test_support::put_odd_value(*state_, path, sync_table::Column::updated_at_remote, c.stored_updated_at);
    list_root_as(json::array({entry_json(uid, "f.txt", "file", c.version, c.updated_at)}));

    ASSERT_TRUE(pass());
    EXPECT_EQ(requested("/api/drive/files/" + uid).size(), c.fetched ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PullLookup,
    testing::Values(LookupCase{"SameVersionAndTime", std::int64_t{3}, "t1", 3, "t1", false, false},
                    LookupCase{"OtherVersion", std::int64_t{2}, "t1", 3, "t1", false, true},
                    LookupCase{"OtherTime", std::int64_t{3}, "t1 ", 3, "t1", false, true},
                    LookupCase{"PushOnlyRowAgainstZeroAndEmpty", nullptr, nullptr, 0, "", false, false},
                    LookupCase{"PushOnlyRow", nullptr, nullptr, 1, "t1", false, true},
                    LookupCase{"VersionBeyond32Bits", std::int64_t{4294967296}, "t1", 0, "t1", false, true},
                    LookupCase{"VersionAsText", "three", "t1", 3, "t1", false, true},
                    LookupCase{"VersionAsReal", sync_table::Real{3.5}, "t1", 3, "t1", false, true},
                    LookupCase{"TimeAsBlob", std::int64_t{3}, sync_table::Blob{"t1"}, 3, "t1", false, true},
                    LookupCase{"FolderWhereTheFileWas", std::int64_t{3}, "t1", 3, "t1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PullTest, SkipsNamesThatAreNotOnePlainComponent) {
    const auto file = service_.add_file("", "ok.txt", "fine");
    const auto other = service_.add_file("", "other.txt", "capital");
    const auto folder_uid = service_.add_folder("", "sub");
    service_.add_file(folder_uid, "inner.txt", "x");
    const std::string with_nul("..\0x", 4);
    list_root_as(json::array({
        entry_json(folder_uid, "..", "folder"),
        entry_json(file, ".", "file"),
        entry_json(file, "", "file"),
        entry_json(folder_uid, "a/b", "folder"),
        entry_json(file, "a\\b", "file"),
        entry_json(file, with_nul, "file"),
        entry_json(file, "ok.txt", "file"),
        entry_json(other, "Cap.txt", "Folder"),
    }));

    ASSERT_TRUE(pass());

    EXPECT_EQ(events_named("sync:error"),
              (std::vector<std::string>{"skip ..: not a plain file name", "skip .: not a plain file name",
                                        "skip : not a plain file name", "skip a/b: not a plain file name",
                                        "skip a\\b: not a plain file name",
                                        "skip " + with_nul + ": not a plain file name"}));
    EXPECT_EQ(read_file(folder() / "ok.txt"), "fine");
    EXPECT_EQ(read_file(folder() / "Cap.txt"), "capital");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(temp_.path()))
        names.push_back(fs::relative(e.path(), temp_.path()));
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"data", "data/sync_state.db", "sync", "sync/Cap.txt", "sync/ok.txt"}));
    EXPECT_EQ(listings(), 1u);
}

// A service that keeps every upload of a changed file as a new entry of the
// same name: only the newest may reach the local path, or each pass would
// flip the file between versions and never settle.
TEST_F(PullTest, SameNamedFilesLetOnlyTheNewestReachThePath) {
    const auto older = service_.add_file("", "a.txt", "older");
    const auto newer = service_.add_file("", "a.txt", "newer");
    const auto oldest = service_.add_file("", "a.txt", "oldest");
    // Listed in this order, the last of them dated first.
    const auto dated = [&](const std::string& uid, int version, const std::string& at) {
        return entry_json(uid, "a.txt", "file", version, at);
    };
    const json listing = json::array({dated(older, 1, "2026-05-01T10:00:00.000Z"),
                                      dated(newer, 1, "2026-05-01T11:00:00+01:00"),  // the same instant, a later version
                                      dated(oldest, 1, "2026-04-30T23:59:59.999Z")});
    json bumped = listing;
    bumped[1]["version"] = 2;

    CapturedLog log;
    PullMemory memory;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        service_.clear_requests();
        list_root_as(bumped);
        ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
        EXPECT_EQ(read_file(folder() / "a.txt"), "newer");
        // Downloaded once, then left alone while nothing changes.
        EXPECT_EQ(requested("/content/").size(), round == 0 ? 1u : 0u);
    }
    // An ordinary day's state, not an error: each set-aside entry is logged
    // once, and nothing reaches the sync panel or the status.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[sync] skip a.txt (" + older + "): a newer file of that name is kept",
                               "[sync] skip a.txt (" + oldest + "): a newer file of that name is kept"}));
    EXPECT_EQ(events_named("sync:error"), std::vector<std::string>{});
    EXPECT_FALSE(state_->last_error->copy());
    EXPECT_EQ(activity_paths("pull").size(), 1u);
}

// Every upload of an edited file adds an entry of its name: what a pass
// remembers of the set-aside entries is what the listing still shows.
TEST_F(PullTest, MemoryOfSetAsideEntriesKeepsOnlyWhatTheListingShows) {
    std::vector<std::string> uids;
    for (int edit = 0; edit < 4; ++edit) uids.push_back(service_.add_file("", "a.txt", "save " + std::to_string(edit)));
    const auto listing = [&](std::size_t from, std::size_t to) {
        json files = json::array();
        for (std::size_t i = from; i < to; ++i)
            files.push_back(entry_json(uids[i], "a.txt", "file", 1, "2026-05-01T10:00:0" + std::to_string(i) + "Z"));
        return files;
    };
    PullMemory memory;
    list_root_as(listing(0, 3));
    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(memory.reported_shadowed, (std::set<std::string>{uids[0], uids[1]}));
    // The service dropped the oldest two; one more save came.
    list_root_as(listing(2, 4));
    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(memory.reported_shadowed, (std::set<std::string>{uids[2]}));
    EXPECT_EQ(read_file(folder() / "a.txt"), "save 3");
    // A pass whose listing fails forgets nothing.
    service_.inject({.method = "GET", .path_prefix = "/api/drive/files", .status = 500, .body = "{}"});
    ASSERT_FALSE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(memory.reported_shadowed, (std::set<std::string>{uids[2]}));
}

// Two uploads of one path within one second list as two entries of the same
// `updatedAt` and `version`. The later save is the one the path's row names;
// the other one, whichever comes first in the listing, must not be written
// over it.
TEST_F(PullTest, EntriesOfTheSameAgeYieldToTheOneThePathsRowNames) {
    const fs::path path = folder() / "a.txt";
    const std::string at = "2026-05-01T10:00:00.000Z";
    for (const bool row_names_first : {false, true}) {
        SCOPED_TRACE(row_names_first ? "the row names the first listed" : "the row names the second listed");
        clear_rows();
        const auto first_save = service_.add_file("", "a.txt", "first save");
        const auto last_save = service_.add_file("", "a.txt", "last save, 55 497 bytes in real life");
        write_file(path, "last save, 55 497 bytes in real life");
        // As the second upload's answer recorded it.
        put({.local_path = path,
             .remote_uid = last_save,
             .hash_sha256 = sha256_hex("last save, 55 497 bytes in real life").value(),
             .version_remote = 1,
             .updated_at_remote = at});
        const json older = entry_json(first_save, "a.txt", "file", 1, at);
        const json newer = entry_json(last_save, "a.txt", "file", 1, at);
        service_.clear_requests();
        list_root_as(row_names_first ? json::array({newer, older}) : json::array({older, newer}));
        ASSERT_TRUE(pass());
        EXPECT_EQ(read_file(path), "last save, 55 497 bytes in real life");
        EXPECT_TRUE(requested("/content/").empty());
        EXPECT_TRUE(activity_paths("conflict").empty());
        service_.remove(first_save);
        service_.remove(last_save);
    }
}

// Which of two entries of the same age holds the later save only the path's
// row can tell; a lookup that fails must not pick one at random.
TEST_F(PullTest, EntriesOfTheSameAgeWhoseRowCannotBeLookedUpFailThePass) {
    const std::string at = "2026-05-01T10:00:00.000Z";
    const auto first = service_.add_file("", "a.txt", "first save");
    const auto second = service_.add_file("", "a.txt", "second save");
    service_.clear_requests();
    list_root_as(json::array({entry_json(first, "a.txt", "file", 1, at), entry_json(second, "a.txt", "file", 1, at)}));
    break_table();

    const auto passed = pass();
    ASSERT_FALSE(passed.has_value());
    EXPECT_TRUE(passed.error().starts_with("sqlite: ")) << passed.error();
    EXPECT_FALSE(fs::exists(folder() / "a.txt"));
    EXPECT_TRUE(requested("/content/").empty());
}

// Whatever the listing: an entry no newer than the one the row records does
// not replace a file that holds the row's content; a newer one does.
TEST_F(PullTest, EntryNoNewerThanTheRowsDoesNotReplaceTheRowsContent) {
    const fs::path path = folder() / "a.txt";
    const struct {
        const char* name;
        const char* updated_at;
        int version;
        bool replaced;
    } cases[] = {
        {"same age", "2026-05-01T10:00:00Z", 2, false},
        {"older", "2026-05-01T09:59:59Z", 9, false},
        {"same instant, lower version", "2026-05-01T11:00:00+01:00", 1, false},
        {"same instant, higher version", "2026-05-01T10:00:00Z", 3, true},
        {"later", "2026-05-01T10:00:01Z", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        write_file(path, "my last save");
        // The row names an upload the listing does not show (yet).
        put({.local_path = path,
             .remote_uid = "not-listed",
             .hash_sha256 = sha256_hex("my last save").value(),
             .version_remote = 2,
             .updated_at_remote = "2026-05-01T10:00:00Z"});
        const auto other = service_.add_file("", "a.txt", "an other entry");
        list_root_as(json::array({entry_json(other, "a.txt", "file", c.version, c.updated_at)}));
        ASSERT_TRUE(pass());
        EXPECT_EQ(read_file(path), c.replaced ? "an other entry" : "my last save");
        EXPECT_TRUE(activity_paths("conflict").empty());
        service_.remove(other);
    }
}

TEST_F(PullTest, NewestByTimeThenVersion) {
    const struct {
        const char* name;
        std::string first_at, second_at;
        int first_version, second_version;
        const char* kept;
    } cases[] = {
        {"later time wins over a higher version", "2026-01-01T00:00:01Z", "2026-01-01T00:00:00Z", 1, 9, "first"},
        {"fractions are times, not text", "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00Z", 1, 1, "first"},
        {"same instant: higher version", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00+01:00", 3, 4, "second"},
        {"same entry twice: the first", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 1, 1, "first"},
        {"not times: compared as text", "b", "a", 1, 1, "first"},
        {"far future", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.5Z", 1, 1, "first"},
        {"far future against near", "2026-01-01T00:00:00Z", "9999-01-01T00:00:00Z", 1, 1, "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        clear_rows();
        const auto first = service_.add_file("", "n.txt", "first");
        const auto second = service_.add_file("", "n.txt", "second");
        list_root_as(json::array({entry_json(first, "n.txt", "file", c.first_version, c.first_at),
                                  entry_json(second, "n.txt", "file", c.second_version, c.second_at)}));
        ASSERT_TRUE(pass());
        EXPECT_EQ(read_file(folder() / "n.txt"), c.kept);
        service_.remove(first);
        service_.remove(second);
    }
}

// Names like those of a download's named file in the making are a user's
// like any other: neither removed by a pass nor skipped when the service
// lists them, whatever process id they seem to carry.
TEST_F(PullTest, NamesLikeATransferFilesAreOrdinaryNames) {
    const auto ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const auto sub = service_.add_folder("", "sub");
    service_.add_file(sub, "kept.txt", "k");
    const auto part_of = [](pid_t pid) { return ".velnor-part-" + std::to_string(pid) + "-00112233445566ff"; };
    const std::vector<fs::path> users{folder() / part_of(ended), folder() / "sub" / part_of(ended),
                                      folder() / part_of(::getpid())};
    for (const auto& path : users) write_file(path, "the user's");
    // Old enough to pass for a leftover of any age.
    for (const auto& path : users) fs::last_write_time(path, fs::file_time_type::clock::now() - 48h);
    const std::string remote_name = ".velnor-part-1-0123456789abcdef";
    service_.add_file("", remote_name, "from the service");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pass());
        for (const auto& path : users) EXPECT_EQ(read_file(path), "the user's") << path;
        EXPECT_EQ(read_file(folder() / remote_name), "from the service");
        EXPECT_EQ(read_file(folder() / "sub" / "kept.txt"), "k");
    }
    EXPECT_EQ(events_named("sync:error"), std::vector<std::string>{});
}

// A link at an entry's path is the user's: a pass neither follows it nor
// swaps it out, whatever it points at, says so once, and the folder settles.
TEST_F(PullTest, SymbolicLinkAtThePathIsLeftAloneAndReportedOnce) {
    const struct {
        const char* name;
        const char* points_at;  // relative to the sync folder's parent
        std::optional<std::string> target_content;  // none: no file there
    } cases[] = {
        {"to a file with the remote content", "outside/same.txt", "remote content"},
        {"to a file with other content", "outside/other.txt", "other content"},
        {"dangling", "outside/missing.txt", std::nullopt},
    };
    fs::create_directories(temp_.path() / "outside");
    PullMemory memory;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        service_.add_file("", name, "remote content");
        const fs::path target = temp_.path() / c.points_at;
        if (c.target_content) write_file(target, *c.target_content);
        fs::create_symlink(target, folder() / name);
        expected.push_back("skip " + name + ": a symbolic link stands at its local path");
    }
    // A link to a folder where the service has a folder: not entered.
    const auto docs = service_.add_folder("", "docs");
    service_.add_file(docs, "inner.txt", "inner");
    fs::create_directories(temp_.path() / "outside" / "docs");
    fs::create_directory_symlink(temp_.path() / "outside" / "docs", folder() / "docs");
    expected.insert(expected.begin(), "skip docs: a symbolic link stands at its local path");

    service_.clear_requests();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    }
    for (const auto& c : cases) {
        const fs::path link = folder() / (std::string(c.name) + ".txt");
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::read_symlink(link), temp_.path() / c.points_at);
        if (c.target_content) EXPECT_EQ(read_file(temp_.path() / c.points_at), *c.target_content);
        else EXPECT_FALSE(fs::exists(temp_.path() / c.points_at));
    }
    EXPECT_TRUE(fs::is_empty(temp_.path() / "outside" / "docs"));
    // Nothing but the links in the folder: no conflict copy, no download.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 4);
    EXPECT_TRUE(requested("/api/drive/files/").empty());
    EXPECT_EQ(listings(), 3u);
    auto errors = events_named("sync:error");
    std::ranges::sort(errors);
    std::ranges::sort(expected);
    EXPECT_EQ(errors, expected);

    // Once the link is gone, the file comes.
    fs::remove(folder() / "dangling.txt");
    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(read_file(folder() / "dangling.txt"), "remote content");
}

// A name longer than the local folder's file system takes could never be
// written: it is told once, and nothing of it is asked of the service.
TEST_F(PullTest, NameLongerThanTheFolderAllowsIsReportedOnceAndNeverFetched) {
    const long limit = ::pathconf(folder().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 0);
    const std::string long_file = std::string(limit - 3, 'f') + ".txt";
    const std::string long_folder(limit + 1, 'd');
    const std::string longest = std::string(limit - 4, 'l') + ".txt";
    const auto file_uid = service_.add_file("", long_file, "never fetched");
    const auto folder_uid = service_.add_folder("", long_folder);
    service_.add_file(folder_uid, "inner.txt", "x");
    service_.add_file("", longest, "fits");

    PullMemory memory;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        service_.clear_requests();
        ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
        EXPECT_EQ(listings(), 1u);
        EXPECT_TRUE(requested("/api/drive/files/" + file_uid).empty());
        EXPECT_TRUE(requested("/content/").size() == (round == 0 ? 1u : 0u));
    }
    EXPECT_EQ(read_file(folder() / longest), "fits");
    const std::string too_long = " bytes)";
    EXPECT_EQ(events_named("sync:error"),
              (std::vector<std::string>{
                  "skip " + long_folder + ": the name is longer than the local folder allows (" +
                      std::to_string(limit) + too_long,
                  "skip " + long_file + ": the name is longer than the local folder allows (" +
                      std::to_string(limit) + too_long}));
}

// The sync folder on a FAT or exFAT image mounted through FUSE, as a USB
// drive is: no unnamed files, no rename flags, no hard links. Skipped, with
// the reason, where the machine cannot mount one.
enum class FatKind { fat, exfat };

void PrintTo(FatKind kind, std::ostream* os) { *os << (kind == FatKind::fat ? "FAT" : "exFAT"); }

class PullOnFat : public PullTest, public testing::WithParamInterface<FatKind> {
protected:
    void SetUp() override {
        PullTest::SetUp();
        if (HasFatalFailure()) return;
        const bool fat = GetParam() == FatKind::fat;
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
        const char* tools = fat ? "command -v fusefat && command -v mkfs.vfat"
                                : "command -v mount.exfat-fuse && command -v mkfs.exfat && command -v losetup";
        if (std::system(("{ " + std::string(tools) + "; } >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "the tools to make and mount the image are not installed (scripts/setup.sh)";
        const fs::path image = temp_.path() / "drive.img";
        {
            std::ofstream(image).close();
            fs::resize_file(image, 64 * 1024 * 1024);
        }
        const std::string make = fat ? "mkfs.vfat " + image.string() : "mkfs.exfat " + image.string();
        ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0) << make;
        std::string device = image.string();
        if (!fat) {
            // exFAT through FUSE wants a block device.
            FILE* out = ::popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r");
            char line[256] = {};
            if (out && std::fgets(line, sizeof line, out)) loop_device_ = std::string(line, std::strcspn(line, "\n"));
            if (out) ::pclose(out);
            if (loop_device_.empty()) GTEST_SKIP() << "no loop device can be set up here";
            device = loop_device_;
        }
        std::vector<std::string> argv =
            fat ? std::vector<std::string>{"fusefat", "-f", "-o", "rw+,hard_remove", device, folder().string()}
                : std::vector<std::string>{"mount.exfat-fuse", "-d", device, folder().string()};
        daemon_ = ::fork();
        if (daemon_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ASSERT_GT(daemon_, 0);
        constexpr unsigned long kFuseMagic = 0x65735546;
        const bool mounted = eventually([&] {
            struct statfs info {};
            return ::statfs(folder().c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == kFuseMagic;
        }, 10s);
        if (!mounted) GTEST_SKIP() << "the image could not be mounted through FUSE";
        mounted_ = true;
    }

    void TearDown() override {
        PullTest::TearDown();
        if (mounted_) {
            eventually([&] { return ::umount2(folder().c_str(), 0) == 0 || errno != EBUSY; });
            // A user who may not unmount asks FUSE's own helper.
            if (errno == EPERM)
                std::system(("fusermount -u " + folder().string() + " >/dev/null 2>&1 || fusermount3 -u " +
                             folder().string() + " >/dev/null 2>&1").c_str());
        }
        if (daemon_ > 0) {
            if (!mounted_) ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        if (!loop_device_.empty()) std::system(("losetup -d " + loop_device_ + " >/dev/null 2>&1").c_str());
    }

    pid_t daemon_ = -1;
    bool mounted_ = false;
    std::string loop_device_;
};

TEST_P(PullOnFat, FilesArriveAreReplacedAndSetAsideAndLongNamesAreTold) {
    const auto fresh = service_.add_file("", "new.txt", "first");
    const auto edited = service_.add_file("", "edited.txt", "base");
    const auto docs = service_.add_folder("", "docs");
    service_.add_file(docs, "inner.txt", "inner");
    const long limit = ::pathconf(folder().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 0);
    const std::string long_name(limit + 1, 'n');
    service_.add_file("", long_name, "too long");

    PullMemory memory;
    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(read_file(folder() / "new.txt"), "first");
    EXPECT_EQ(read_file(folder() / "edited.txt"), "base");
    EXPECT_EQ(read_file(folder() / "docs" / "inner.txt"), "inner");

    ASSERT_TRUE(service_.set_file_content(fresh, "second"));
    ASSERT_TRUE(service_.set_file_content(edited, "remote edit"));
    write_file(folder() / "edited.txt", "local edit");
    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder(), memory));
    EXPECT_EQ(read_file(folder() / "new.txt"), "second");
    EXPECT_EQ(read_file(folder() / "edited.txt"), "remote edit");

    std::vector<std::string> names;
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(folder())) {
        const std::string name = e.path().filename();
        if (name.starts_with("edited (conflitto ")) copies.push_back(read_file(e.path()).value_or(""));
        else names.push_back(name);
    }
    std::ranges::sort(names);
    EXPECT_EQ(copies, std::vector<std::string>{"local edit"});
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "edited.txt", "new.txt"}));
    EXPECT_EQ(events_named("sync:error"),
              std::vector<std::string>{"skip " + long_name + ": the name is longer than the local folder allows (" +
                                       std::to_string(limit) + " bytes)"});
}

INSTANTIATE_TEST_SUITE_P(Images, PullOnFat, testing::Values(FatKind::fat, FatKind::exfat),
                         [](const auto& info) { return info.param == FatKind::fat ? "Fat" : "ExFat"; });

TEST_F(PullTest, FailingSubListingEndsThePassWithItsError) {
    const auto first = service_.add_file("", "first.txt", "1");
    const auto after = service_.add_file("", "after.txt", "2");
    list_root_as(json::array({entry_json(first, "first.txt", "file"), entry_json("gone", "bad", "folder"),
                              entry_json(after, "after.txt", "file")}));

    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), R"(list 404 Not Found: {"error":"Cartella non trovata"})");
    EXPECT_EQ(read_file(folder() / "first.txt"), "1");
    EXPECT_TRUE(fs::is_directory(folder() / "bad"));
    EXPECT_FALSE(fs::exists(folder() / "after.txt"));
}

TEST_F(PullTest, FailingDownloadIsReportedAndThePassGoesOn) {
    service_.add_file("", "a.txt", "A");
    service_.add_file("", "b.txt", "B");
    service_.inject({.method = "GET", .path_prefix = "/content/", .status = 500, .body = R"({"error":"boom"})"});

    ASSERT_TRUE(pass());
    const auto errors = events_named("sync:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("download a.txt: dl 500 Internal Server Error")) << errors[0];
    EXPECT_FALSE(fs::exists(folder() / "a.txt"));
    EXPECT_EQ(read_file(folder() / "b.txt"), "B");
    EXPECT_EQ(state_->last_error->copy(), errors[0]);
}

TEST_F(PullTest, FolderListedInsideItselfIsNotEnteredAgain) {
    const auto loop = service_.add_folder("", "loop");
    service_.add_file(loop, "a.txt", "A");
    list_root_as(json::array({entry_json(loop, "loop", "folder")}));
    service_.inject({.method = "GET", .path_prefix = "/api/drive/files", .status = 200,
                     .body = json{{"files", json::array({entry_json(loop, "again", "folder")})}}.dump()});

    ASSERT_TRUE(pass());
    EXPECT_EQ(listings(), 2u);
    EXPECT_EQ(events_named("sync:error"), (std::vector<std::string>{"skip again: folder lies inside itself"}));
}

TEST_F(PullTest, TaskPullsAgainAndKeepsALocalEditAsConflictCopy) {
    const auto uid = service_.add_file("", "notes.txt", "v1");
    start_task();
    ASSERT_TRUE(eventually([&] { return state_->last_pull_at->copy().has_value(); }));
    ASSERT_EQ(read_file(folder() / "notes.txt"), "v1");
    const auto first_stamp = *state_->last_pull_at->copy();
    EXPECT_TRUE(first_stamp.ends_with("+00:00")) << first_stamp;

    write_file(folder() / "notes.txt", "my edit");
    ASSERT_TRUE(service_.set_file_content(uid, "v2"));
    ASSERT_TRUE(eventually([&] { return read_file(folder() / "notes.txt") == "v2"; }));

    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(folder()))
        if (e.path().filename().string().starts_with("notes (conflitto ")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), "my edit");
    EXPECT_EQ(copies[0].extension(), ".txt");
    EXPECT_TRUE(eventually([&] { return *state_->last_pull_at->copy() != first_stamp; }));
    EXPECT_FALSE(events_named("sync:status").empty());
    EXPECT_TRUE(events_named("sync:error").empty());

    stop();
    EXPECT_TRUE(eventually([&] { return task_done_.load(); }));
}

TEST_F(PullTest, FailedPassIsReportedAndLeavesTheStamp) {
    service_.inject({.method = "GET", .path_prefix = "/api/drive/files", .status = 500, .body = R"({"error":"down"})",
                     .count = 1000});
    start_task();
    ASSERT_TRUE(eventually([&] { return events_named("sync:error").size() >= 2; }));
    EXPECT_EQ(events_named("sync:error")[0], R"(pull: list 500 Internal Server Error: {"error":"down"})");
    EXPECT_FALSE(state_->last_pull_at->copy());
    const auto status = json::parse(events_named("sync:status")[0]);
    EXPECT_EQ(status["error"], R"(pull: list 500 Internal Server Error: {"error":"down"})");
    EXPECT_TRUE(status["last_pull_at"].is_null());
}

TEST_F(PullTest, StopDuringAPassLetsItFinishAndEndsAfterTheWait) {
    service_.add_file("", "a.txt", "A");
    service_.inject({.method = "GET", .path_prefix = "/api/drive/files", .delay = 300ms});
    start_task();
    ASSERT_TRUE(service_.wait_for_requests([](const auto& log) { return !log.empty(); }));
    stop();

    ASSERT_TRUE(eventually([&] { return task_done_.load(); }));
    EXPECT_EQ(read_file(folder() / "a.txt"), "A");
    EXPECT_TRUE(state_->last_pull_at->copy());
    EXPECT_EQ(listings(), 1u);
}

TEST_F(PullTest, TaskOfAnEarlierStartEndsWhenALaterOneRuns) {
    start_task(1);
    ASSERT_TRUE(eventually([&] { return state_->last_pull_at->copy().has_value(); }));
    state_->running->store(RunState{true, 2});
    EXPECT_TRUE(eventually([&] { return task_done_.load(); }));
}

TEST_F(PullTest, StoppedBeforeTheFirstWaitEndsWithoutAPass) {
    state_->running->store(RunState{false, 1});
    task_done_ = false;
    task_ = std::thread([this] {
        periodic_pull_task(make_sync_context(*state_), RunToken(state_->running, 1));
        task_done_ = true;
    });
    ASSERT_TRUE(eventually([&] { return task_done_.load(); }));
    EXPECT_EQ(listings(), 0u);
}


// What a step throws costs that turn only: the pass, or the one entry.
TEST_F(PullTest, TurnsThatThrowAreReportedAndThePullGoesOn) {
    const struct {
        const char* name;
        std::string step;
        std::function<void()> raise;
        std::string report;
    } cases[] = {
        {"a pass", "pull: ", [] { throw std::runtime_error("pass broke"); }, "pull: pass broke"},
        {"one download", "download a.txt: ", [] { throw std::bad_alloc(); }, "download a.txt: std::bad_alloc"},
    };
    service_.add_file("", "a.txt", "A");
    service_.add_file("", "b.txt", "B");
    std::uint64_t generation = 0;
    std::vector<std::string> reports;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        fs::create_directories(folder());
        clear_rows();
        state_->last_pull_at->store(std::nullopt);
        test_support::ThrowOnceAt fault(c.step, c.raise);
        start_task(++generation);

        ASSERT_TRUE(eventually(
            [&] { return read_file(folder() / "a.txt") == "A" && read_file(folder() / "b.txt") == "B"; }));
        EXPECT_TRUE(fault.thrown());
        reports.push_back(c.report);
        EXPECT_EQ(events_named("sync:error"), reports);
        EXPECT_TRUE(eventually([&] { return state_->last_pull_at->copy().has_value(); }));

        // Later remote changes still arrive.
        ASSERT_TRUE(service_.set_file_content(service_.find("", "b.txt")->uid, "B2"));
        EXPECT_TRUE(eventually([&] { return read_file(folder() / "b.txt") == "B2"; }));
        stop();
        ASSERT_TRUE(eventually([&] { return task_done_.load(); }));
        task_.join();
        ASSERT_TRUE(service_.set_file_content(service_.find("", "b.txt")->uid, "B"));
        clear_rows();
    }
}

}  // namespace
}  // namespace velnor::sync
