// The push side's tasks: the initial scan on a real database and folder, and
// the whole engine (sync_start … sync_stop) with a real watcher against the
// test service, with short timings.
#include "src/sync/watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_calls.h"
#include "runtime/clock.h"
#include "src/sync/commands.h"
#include "src/sync/download.h"
#include "src/sync/hash.h"
#include "src/sync/self_writes.h"
#include "src/sync/tasks.h"
#include "src/sync/transfer_file.h"
#include "tests/support/sync/file_system_as.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tests/support/sync/turn_fault.h"
#include "tests/support/sync/waiting.h"
#include "tests/support/watch_limit.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::RecordedEvent;
using test_support::ServiceStateTest;
using test_support::Settings;
using test_support::TempFolder;
using test_support::ThrowOnceAt;
using test_support::write_file;
using test_support::WatchLimitSide;

constexpr Timings kFast{.pull_first_wait = 50ms,
                        .pull_interval = 200ms,
                        .scan_delay = 150ms,
                        .stop_check = 400ms,
                        .self_write_window = 5000ms,
                        .debounce_timeout = 100ms,
                        .push_retry_first = 100ms};

// A row as a push of `content` writes it; size and modification time are
// the file's when it exists, NULL otherwise.
void insert_row(SyncState& state, const fs::path& path, const std::string& content) {
    std::error_code missing;
    const auto size = fs::file_size(path, missing);
    sync_table::Row row{.local_path = path, .remote_uid = "uid-" + path.filename().string(),
                        .hash_sha256 = *sha256_hex(content)};
    if (!missing) {
        row.size = static_cast<std::int64_t>(size);
        row.mtime_local = file_mtime_secs(path);
    }
    test_support::put_row(state, row);
}

// Every file below `folder` in the order the file system lists each folder,
// a folder before its contents, links not followed.
std::vector<fs::path> files_in_walk_order(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.symlink_status().type() == fs::file_type::regular) files.push_back(entry.path());
    }
    return files;
}

std::vector<fs::path> drain(PushReceiver& queue) {
    std::vector<fs::path> paths;
    while (auto path = queue.try_recv()) paths.push_back(std::move(*path));
    return paths;
}

TEST(InitialScan, QueuesUnrecordedFilesInWalkOrderWithoutFollowingLinks) {
    TempFolder temp("velnor-watch");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", kFast);
    ASSERT_TRUE(state.has_value());
    const fs::path real = temp.path() / "real";
    for (const char* name : {"a", "b", "d/c", "d/e/f", "d/e/g", "z"}) write_file(real / name, name);
    fs::create_symlink(real / "b", real / "d" / "link-to-file");
    fs::create_symlink(real / "d", real / "link-to-folder");
    fs::create_symlink(real, temp.path() / "linked");

    const struct {
        const char* name;
        fs::path folder;
    } cases[] = {{"folder as it is", real},
                   {"folder given through a link", temp.path() / "linked"},
                   {"link given with a trailing separator", temp.path() / "linked/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::delete_all_rows(*state);
        insert_row(*state, c.folder / "a", "a");
        insert_row(*state, c.folder / "d" / "e" / "f", "d/e/f");
        std::vector<fs::path> expected;
        for (const auto& path : files_in_walk_order(real)) {
            const fs::path shown = c.folder / path.lexically_relative(real);
            if (shown != c.folder / "a" && shown != c.folder / "d" / "e" / "f") expected.push_back(shown);
        }

        auto [sender, queue] = runtime::make_channel<fs::path>();
        const auto before = std::chrono::steady_clock::now();
        initial_scan_task(state->db, c.folder, std::move(sender), kFast);

        EXPECT_GE(std::chrono::steady_clock::now() - before, kFast.scan_delay);
        EXPECT_EQ(drain(queue), expected);
        EXPECT_EQ(queue.try_recv().error(), runtime::TryRecvError::closed);
    }
}

// The path's row read, changed by `change` and written back.
void edit_row(SyncState& state, const fs::path& path, const std::function<void(sync_table::Row&)>& change) {
    state.db->with_lock([&](Database& db) {
        auto row = sync_table::read_row(db, path.string());
        ASSERT_TRUE(row.has_value()) << row.error();
        ASSERT_TRUE(row->has_value()) << path;
        ASSERT_TRUE(sync_table::delete_row(db, path.string()).has_value());
        change(**row);
        auto written = sync_table::write_row(db, **row);
        ASSERT_TRUE(written.has_value()) << written.error();
    });
}

// A file changed while the engine was not running has a row all the same;
// only its size or modification time can tell.
TEST(InitialScan, QueuesRecordedFilesWhoseSizeOrTimeDifferFromTheirRow) {
    TempFolder temp("velnor-watch");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", kFast);
    ASSERT_TRUE(state.has_value());
    const fs::path folder = temp.path() / "sync";

    using Row = sync_table::Row;
    const struct {
        const char* name;
        // Applied to a row that matches the file; null: none.
        void (*row_change)(SyncState& state, const fs::path& path);
        bool queued;
    } cases[] = {
        {"row as the file is", nullptr, false},
        {"size differs", [](SyncState& s, const fs::path& p) { edit_row(s, p, [](Row& r) { *r.size += 1; }); }, true},
        {"modification time differs",
         [](SyncState& s, const fs::path& p) { edit_row(s, p, [](Row& r) { *r.mtime_local -= 1; }); }, true},
        {"no size recorded", [](SyncState& s, const fs::path& p) { edit_row(s, p, [](Row& r) { r.size.reset(); }); },
         true},
        {"no time recorded",
         [](SyncState& s, const fs::path& p) { edit_row(s, p, [](Row& r) { r.mtime_local.reset(); }); }, true},
        {"size of another kind",
         [](SyncState& s, const fs::path& p) {
             test_support::put_odd_value(s, p, sync_table::Column::size, std::string("big"));
         },
         true},
        {"no row",
         [](SyncState& s, const fs::path& p) { edit_row(s, p, [](Row& r) { r.local_path += ".gone"; }); }, true}};
    std::vector<fs::path> expected;
    for (const auto& c : cases) {
        const fs::path path = folder / c.name;
        write_file(path, c.name);
        insert_row(*state, path, c.name);
        if (c.row_change) c.row_change(*state, path);
    }
    for (const auto& path : files_in_walk_order(folder)) {
        for (const auto& c : cases) {
            if (path.filename() == c.name && c.queued) expected.push_back(path);
        }
    }

    auto [sender, queue] = runtime::make_channel<fs::path>();
    initial_scan_task(state->db, folder, std::move(sender), kFast);
    EXPECT_EQ(drain(queue), expected);
}

// Folders made and removed beside the scan must not cut its walk short.
TEST(InitialScan, ReachesEveryFileBesideFoldersBeingMadeAndRemoved) {
    TempFolder temp("velnor-watch");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", kFast);
    ASSERT_TRUE(state.has_value());
    const fs::path folder = temp.path() / "sync";
    for (int n = 0; n < 200; ++n) write_file(folder / ("d" + std::to_string(n % 10)) / std::to_string(n), "x");
    const auto expected = files_in_walk_order(folder);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            for (int n = 0; n < 10; ++n) fs::create_directory(folder / ("d" + std::to_string(n)) / "churn");
            for (int n = 0; n < 10; ++n) fs::remove(folder / ("d" + std::to_string(n)) / "churn");
        }
    });
    constexpr Timings kNoDelay{.scan_delay = 0ms};
    int short_scans = 0;
    for (int round = 0; round < 200; ++round) {
        auto [sender, queue] = runtime::make_channel<fs::path>();
        initial_scan_task(state->db, folder, std::move(sender), kNoDelay);
        if (drain(queue).size() != expected.size()) ++short_scans;
    }
    done = true;
    churn.join();
    EXPECT_EQ(short_scans, 0);
}

TEST(InitialScan, EntryThatThrowsIsReportedAndTheScanGoesOn) {
    TempFolder temp("velnor-watch");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", kFast);
    ASSERT_TRUE(state.has_value());
    const fs::path folder = temp.path() / "sync";
    for (const char* name : {"a", "b/c", "d"}) write_file(folder / name, name);
    const fs::path throwing = folder / "b" / "c";

    std::vector<fs::path> expected;
    for (const auto& path : files_in_walk_order(folder)) {
        if (path != throwing) expected.push_back(path);
    }
    ThrowOnceAt fault("scan " + throwing.string() + ": ", [] { throw std::bad_alloc(); });
    std::vector<std::string> reports;
    auto [sender, queue] = runtime::make_channel<fs::path>();
    initial_scan_task(state->db, folder, std::move(sender), kFast,
                      [&](std::string message) { reports.push_back(std::move(message)); });

    EXPECT_TRUE(fault.thrown());
    EXPECT_EQ(drain(queue), expected);
    EXPECT_EQ(reports, std::vector<std::string>{"scan " + throwing.string() + ": std::bad_alloc"});
}

// Unread, a row cannot say that its file is as recorded: the file is queued
// (the push looks again) and the failure reported, not passed over in silence.
TEST(InitialScan, RowThatCannotBeLookedUpIsReportedAndItsFileQueued) {
    TempFolder temp("velnor-watch");
    auto state = create_sync_state_in(nullptr, temp.path() / "data", kFast);
    ASSERT_TRUE(state.has_value());
    const fs::path folder = temp.path() / "sync";
    for (const char* name : {"a", "b/c"}) write_file(folder / name, name);
    for (const char* name : {"a", "b/c"}) insert_row(*state, folder / name, name);
    test_support::break_table(*state);

    std::vector<std::string> reports;
    auto [sender, queue] = runtime::make_channel<fs::path>();
    initial_scan_task(state->db, folder, std::move(sender), kFast,
                      [&](std::string message) { reports.push_back(std::move(message)); });

    const auto expected = files_in_walk_order(folder);
    EXPECT_EQ(drain(queue), expected);
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(reports[i].starts_with("scan " + expected[i].string() + ": sqlite lookup: ")) << reports[i];
    }
}

// Watcher errors reach the task: an overflow means events were lost.
TEST(ForwardDebouncedEvents, HandsOnBatchesAndWatcherErrors) {
    auto [sender, batches] = runtime::make_channel<platform::DebounceResult>();
    forward_debounced_events(sender, std::unexpected(platform::WatchErrors{"inotify queue overflow"}));
    auto errors = batches.try_recv();
    ASSERT_TRUE(errors.has_value());
    ASSERT_FALSE(errors->has_value());
    EXPECT_EQ(errors->error(), platform::WatchErrors{"inotify queue overflow"});

    platform::WatchEvent event{platform::EventKind::create, platform::EventDetail::none, {"/s/a"}, {}};
    forward_debounced_events(sender, platform::DebouncedBatch{event});
    auto batch = batches.try_recv();
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(batch->has_value());
    ASSERT_EQ((*batch)->size(), 1u);
    EXPECT_EQ((*batch)->front().paths, std::vector<fs::path>{"/s/a"});
}

class EngineTest : public ServiceStateTest {
protected:
    explicit EngineTest(const Timings& timings = kFast)
        : ServiceStateTest("velnor-watch", timings, Settings::untouched), timings_(timings) {}
    void TearDown() override {
        if (!state_) return;
        sync_stop(*state_);
        // Tasks that wait on a manual clock notice the stop as it goes on.
        EXPECT_TRUE(eventually([&] {
            if (manual_clock_) manual_clock_->advance(timings_.stop_check);
            return join_runs(*state_, 5ms);
        }));
    }

    std::shared_ptr<runtime::ManualClock> use_manual_clock() {
        manual_clock_ = std::make_shared<runtime::ManualClock>();
        state_->clock = manual_clock_;
        return manual_clock_;
    }

    const Timings timings_;
    std::shared_ptr<runtime::ManualClock> manual_clock_;

    void start() {
        auto started =
            sync_start(*state_, {true, folder().string(), service_.base_url(), service_.token_for_account()});
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    void wait_for_scan() { ASSERT_TRUE(latest_run(*state_)->tasks().initial_scan.join_for(20s)); }

    // Tasks of every start that have not ended.
    long tasks_alive() const {
        long alive = 0;
        for (const auto& run : state_->runs->copy()) {
            const auto& tasks = run.tasks();
            alive += !tasks.watch_and_push.ended() + !tasks.periodic_pull.ended() + !tasks.initial_scan.ended();
        }
        return alive;
    }

    // File names of the uploads received, in order.
    std::vector<std::string> uploads() const {
        static const std::regex filename(R"re(name="file"; filename="([^"]*)")re");
        std::vector<std::string> names;
        for (const auto& request : service_.requests()) {
            std::smatch found;
            if (request.method == "POST" && std::regex_search(request.body, found, filename)) names.push_back(found[1]);
        }
        return names;
    }

    // Whether a push of `path` was reported failing before the wait ran out.
    bool push_error_reported(const fs::path& path) const {
        const std::string prefix = "push " + path.string() + ": ";
        return eventually([&] {
            for (const auto& e : emitter_->events())
                if (e.name == "sync:error" && e.payload.get<std::string>().starts_with(prefix)) return true;
            return false;
        });
    }

    std::vector<RecordedEvent> activities(const std::string& kind) const {
        std::vector<RecordedEvent> found;
        for (auto& emitted : emitter_->events()) {
            if (emitted.name == "sync:activity" && emitted.payload["kind"] == kind) found.push_back(emitted);
        }
        return found;
    }

};

TEST_F(EngineTest, FolderThatCannotBeWatchedIsReportedAndEndsTheTask) {
    const fs::path missing = folder() / "gone";
    auto [sender, queue] = runtime::make_channel<fs::path>();
    const auto generation = state_->running->with_lock([](RunState& run) {
        run.running = true;
        return ++run.generation;
    });
    watch_and_push_task(make_sync_context(*state_), RunToken(state_->running, generation), missing, std::move(queue),
                        sender);

    const std::string expected = "watch: No such file or directory: " + missing.string();
    const auto emitted = emitter_->events();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].name, "sync:error");
    EXPECT_EQ(emitted[0].payload, expected);
    EXPECT_EQ(emitted[1].name, "sync:status");
    EXPECT_EQ(state_->last_error->copy(), expected);
    EXPECT_FALSE(sender.send(missing));  // the queue went with the task
}

TEST_F(EngineTest, StartPushesOnlyUnrecordedFilesAfterTheScanDelay) {
    write_file(folder() / "recorded.txt", "same as recorded");
    insert_row(*state_, folder() / "recorded.txt", "same as recorded");
    write_file(folder() / "new.txt", "n");
    write_file(folder() / "sub" / "deep.txt", "d");

    const auto clock = use_manual_clock();
    start();
    // The scan, the pull and the watch all wait on the clock.
    ASSERT_TRUE(clock->wait_for_waiters(3, 20s));
    clock->advance(kFast.scan_delay / 2);
    EXPECT_TRUE(uploads().empty());

    clock->advance(kFast.scan_delay / 2);
    // Files written a moment ago are held until they have stood still; the
    // engine's checks come as the clock goes on.
    ASSERT_TRUE(eventually([&] {
        clock->advance(kFast.stop_check);
        return uploads().size() == 2;
    }));
    const auto uploaded = uploads();
    EXPECT_EQ(std::set<std::string>(uploaded.begin(), uploaded.end()),
              (std::set<std::string>{"new.txt", "deep.txt"}));
    ASSERT_TRUE(service_.find("", "sub").has_value());
    EXPECT_TRUE(service_.find(service_.find("", "sub")->uid, "deep.txt").has_value());
    // A whole check later, and the scan long over: nothing went up twice.
    clock->advance(kFast.stop_check);
    ASSERT_TRUE(latest_run(*state_)->tasks().initial_scan.join_for(20s));
    ASSERT_TRUE(clock->wait_for_waiters(2, 20s));
    EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(EngineTest, ChangesAreQueuedAndRemovalsReported) {
    start();
    wait_for_scan();

    write_file(folder() / "a" / "b" / "x.txt", "hello");
    ASSERT_TRUE(eventually([&] { return activities("push").size() == 1; }));
    EXPECT_EQ(uploads(), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(activities("push")[0].payload["message"], "Caricato (5 byte)");
    EXPECT_TRUE(state_->last_push_at->copy().has_value());

    // Gone from the service first, or the next pull may bring the file back
    // before the removal is handled, and the removal then reads as the
    // engine's own write.
    const auto b = service_.find(service_.find("", "a")->uid, "b");
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(service_.remove(service_.find(b->uid, "x.txt")->uid));
    fs::remove(folder() / "a" / "b" / "x.txt");
    ASSERT_TRUE(eventually([&] { return activities("delete").size() == 1; }));
    const auto removed = activities("delete")[0].payload;
    EXPECT_EQ(removed["path"], (folder() / "a" / "b" / "x.txt").string());
    EXPECT_EQ(removed["message"], "Eliminazione locale rilevata (delete remoto da implementare)");
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(EngineTest, PathsThePullJustWroteAreNeitherPushedNorReportedRemoved) {
    start();
    wait_for_scan();
    const SyncContext context = make_sync_context(*state_);
    const fs::path pulled = folder() / "pulled.txt";
    record_self_write(context, pulled);
    write_file(pulled, "written by the pull");
    std::this_thread::sleep_for(kFast.debounce_timeout * 3);
    fs::remove(pulled);

    // A user's file written afterwards comes through, so the batches were handled.
    write_file(folder() / "user.txt", "mine");
    ASSERT_TRUE(eventually([&] { return activities("push").size() == 1; }));
    std::this_thread::sleep_for(kFast.debounce_timeout * 3);
    EXPECT_EQ(uploads(), std::vector<std::string>{"user.txt"});
    EXPECT_TRUE(activities("delete").empty());
}

// A save that lands right after the pull wrote the file, well inside the
// self-write window, is the user's change and must reach the service.
TEST_F(EngineTest, SaveRightAfterThePullWroteTheFileIsPushed) {
    const auto uid = service_.add_file("", "a.txt", "from the service");
    start();
    ASSERT_TRUE(eventually([&] { return activities("pull").size() == 1; }));
    write_file(folder() / "a.txt", "my edit");

    // Well before the window of kFast.self_write_window ends.
    EXPECT_TRUE(eventually([&] { return service_.item(uid)->content == "my edit"; }, 3500ms));
    EXPECT_EQ(uploads(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(test_support::read_file(folder() / "a.txt"), "my edit");
}

TEST_F(EngineTest, DownloadsFileInTheMakingIsNeitherPushedNorReportedRemoved) {
    start();
    wait_for_scan();
    // A transfer with a name, as where the file system has no unnamed files.
    auto transfer = [&] {
        const test_support::FileSystemAs no_unnamed({.no_unnamed_files = true});
        return TransferFile::create_beside(folder() / "target.txt");
    }();
    ASSERT_TRUE(transfer && transfer->is_named());
    const fs::path part = folder() / transfer->name();
    ASSERT_TRUE(transfer->write("content on its way"));
    std::this_thread::sleep_for(kFast.debounce_timeout * 3);
    fs::rename(part, folder() / "moved.txt");

    ASSERT_TRUE(eventually([&] { return activities("push").size() == 1; }));
    std::this_thread::sleep_for(kFast.debounce_timeout * 3);
    EXPECT_EQ(uploads(), std::vector<std::string>{"moved.txt"});
    EXPECT_TRUE(activities("delete").empty());
}

TEST_F(EngineTest, StopIsNoticedOnlyOnceChangesPauseForAWholeCheck) {
    start();
    wait_for_scan();
    sync_stop(*state_);

    // A new file every debounce period keeps batches coming faster than the check.
    const auto stopped_at = std::chrono::steady_clock::now();
    int written = 0;
    while (std::chrono::steady_clock::now() - stopped_at < kFast.stop_check * 3) {
        write_file(folder() / ("burst-" + std::to_string(written++) + ".txt"), "x");
        std::this_thread::sleep_for(kFast.debounce_timeout);
    }
    ASSERT_TRUE(eventually([&] { return uploads().size() == static_cast<std::size_t>(written); }));

    // Ended, and with them the watch: nothing written now goes up.
    ASSERT_TRUE(join_runs(*state_, 20s));
    EXPECT_EQ(tasks_alive(), 0);
    write_file(folder() / "after.txt", "x");
    EXPECT_EQ(uploads().size(), static_cast<std::size_t>(written));
}

TEST_F(EngineTest, StartStopStartLeavesOneSetOfTasks) {
    start();
    const SyncRun first = *latest_run(*state_);
    sync_stop(*state_);
    start();

    // The second set: one watch-and-push and one pull task (the scan ends).
    ASSERT_TRUE(eventually([&] { return tasks_alive() == 2 && latest_run(*state_)->tasks().initial_scan.ended(); }))
        << tasks_alive();
    // The first set has ended for good: no task of it is left to take a push.
    ASSERT_TRUE(first.join_for(20s));
    EXPECT_EQ(tasks_alive(), 2);

    write_file(folder() / "once.txt", "x");
    ASSERT_TRUE(eventually([&] { return activities("push").size() == 1; }));
    EXPECT_EQ(uploads(), std::vector<std::string>{"once.txt"});
}


// A folder that arrives whole (renamed inside the sync folder, moved in, or
// made, filled and renamed within one debounce period) brings files that
// have no events of their own.
TEST_F(EngineTest, FilesBelowAFolderThatArrivesWholeArePushed) {
    start();
    wait_for_scan();
    TempFolder outside("velnor-watch-outside");

    const struct {
        const char* name;
        std::function<void(const fs::path& target)> arrive;
    } cases[] = {
        {"renamed inside",
         [&](const fs::path& target) {
             const fs::path before = folder() / "before-rename";
             write_file(before / "a.txt", "a");
             write_file(before / "sub" / "b.txt", "b");
             ASSERT_TRUE(eventually([&] { return service_.find("", "before-rename").has_value(); }));
             ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }));
             fs::rename(before, target);
         }},
        {"moved in",
         [&](const fs::path& target) {
             write_file(outside.path() / "moved" / "a.txt", "a");
             write_file(outside.path() / "moved" / "sub" / "b.txt", "b");
             fs::rename(outside.path() / "moved", target);
         }},
        {"made, filled and renamed at once",
         [&](const fs::path& target) {
             const fs::path fresh = folder() / "Nuova cartella";
             fs::create_directory(fresh);
             write_file(fresh / "a.txt", "a");
             write_file(fresh / "sub" / "b.txt", "b");
             fs::rename(fresh, target);
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "arrived-" + std::to_string(index++);
        c.arrive(folder() / name);
        ASSERT_TRUE(eventually([&] {
            const auto remote = service_.find("", name);
            if (!remote || !service_.find(remote->uid, "a.txt")) return false;
            const auto sub = service_.find(remote->uid, "sub");
            return sub && service_.find(sub->uid, "b.txt");
        }));
    }
    EXPECT_FALSE(service_.find("", "Nuova cartella").has_value());
    // A link to a folder brings nothing: links are not followed.
    write_file(outside.path() / "target" / "x.txt", "x");
    fs::create_symlink(outside.path() / "target", folder() / "linked-folder");
    // Each file of each folder went up once.
    std::this_thread::sleep_for(kFast.debounce_timeout * 4);
    EXPECT_EQ(uploads().size(), 8u);
}

// A push that failed under a fault that may pass is tried again soon,
// without a new change of the file.
TEST_F(EngineTest, FailedPushIsTriedAgain) {
    start();
    wait_for_scan();

    const struct {
        const char* name;
        test_service::Fault fault;
        bool refused;
    } cases[] = {
        {"unavailable", {.status = 503, .body = R"({"error":"busy"})"}, false},
        {"too many requests", {.status = 429, .body = R"({"error":"slow down"})"}, false},
        {"connection dropped", {.drop_connection = true}, false},
        {"answer cut short", {.status = 200, .body = R"({"uid":"cut"})", .truncate_body = true}, false},
        // A remote folder removed meanwhile: the next try makes it again.
        {"parent gone", {.status = 404, .body = R"({"error":"no folder"})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".txt";
        test_service::Fault fault = c.fault;
        fault.method = "POST";
        fault.path_prefix = "/api/drive/files";
        service_.inject(fault);
        write_file(folder() / name, c.name);

        ASSERT_TRUE(push_error_reported(folder() / name));
        const auto failed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return service_.find("", name).has_value(); }));
        if (c.refused) {
            EXPECT_GE(std::chrono::steady_clock::now() - failed_at, kFast.pull_interval * 3 / 4);
        }
        EXPECT_EQ(std::ranges::count(uploads(), name), 2);
    }
}

// A refused push meets the same answer when the same content goes out
// again: it is reported once and sent again only once the file changes, not
// at every retry or pull pass.
TEST_F(EngineTest, RefusedPushIsReportedOnceAndSentAgainOnlyWhenTheFileChanges) {
    start();
    wait_for_scan();
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .status = 413, .body = "too big"});
    const fs::path path = folder() / "big.bin";
    write_file(path, "too big for the service");
    ASSERT_TRUE(push_error_reported(path));

    // Several pull passes, each longer than any pause before a retry.
    const auto passes = [&] {
        std::set<std::string> seen;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:status" && e.payload["last_pull_at"].is_string())
                seen.insert(e.payload["last_pull_at"].get<std::string>());
        return seen.size();
    };
    const auto passes_before = passes();
    ASSERT_TRUE(eventually([&] { return passes() >= passes_before + 4; }));
    EXPECT_EQ(std::ranges::count(uploads(), "big.bin"), 1);
    std::size_t errors = 0;
    for (const auto& e : emitter_->events()) errors += e.name == "sync:error";
    EXPECT_EQ(errors, 1u);

    write_file(path, "smaller");
    ASSERT_TRUE(eventually([&] { return service_.find("", "big.bin").has_value(); }));
    EXPECT_EQ(service_.find("", "big.bin")->content, "smaller");
    EXPECT_EQ(std::ranges::count(uploads(), "big.bin"), 2);
}

// A save made while the service answers an upload of the file: the service
// kept the upload and the row records it, so it is reported as the push it
// was, never as an error; then the new save goes out.
TEST_F(EngineTest, SaveMadeWhileTheUploadIsAnsweredIsPushedNextWithoutAnError) {
    start();
    wait_for_scan();
    const fs::path path = folder() / "draft.txt";
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .delay = 600ms});
    write_file(path, "first");
    ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }));
    write_file(path, "second, saved while the answer was on its way");

    ASSERT_TRUE(eventually([&] {
        const auto sent = service_.find("", "draft.txt");
        return sent && sent->content == "second, saved while the answer was on its way";
    }));
    ASSERT_TRUE(eventually([&] { return activities("push").size() == 2; }));
    for (const auto& e : emitter_->events()) EXPECT_NE(e.name, "sync:error") << e.payload;
    EXPECT_EQ(activities("push")[0].payload["message"], "Caricato (5 byte)");
    EXPECT_EQ(uploads().size(), 2u);
}

// A link in the folder is never followed for upload: were it, the pull would
// bring the copy back as a new file, and the folder would never settle.
TEST_F(EngineTest, LinksInTheFolderAreReportedOnceAndNeverUploaded) {
    start();
    wait_for_scan();
    write_file(folder() / "x.txt", "x");
    ASSERT_TRUE(eventually([&] { return service_.find("", "x.txt").has_value(); }));
    fs::create_symlink(folder() / "x.txt", folder() / "y.txt");
    fs::create_symlink(temp_.path(), folder() / "outside");
    ASSERT_TRUE(push_error_reported(folder() / "y.txt"));
    // The link is touched again: a new event, nothing new to say.
    ASSERT_EQ(::lchown((folder() / "y.txt").c_str(), ::getuid(), ::getgid()), 0);
    write_file(folder() / "x.txt", "x again");
    ASSERT_TRUE(eventually([&] { return service_.find("", "x.txt")->content == "x again"; }));

    const auto passes = [&] {
        std::set<std::string> seen;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:status" && e.payload["last_pull_at"].is_string())
                seen.insert(e.payload["last_pull_at"].get<std::string>());
        return seen.size();
    };
    const auto passes_before = passes();
    ASSERT_TRUE(eventually([&] { return passes() >= passes_before + 3; }));
    std::multiset<std::string> errors;
    for (const auto& e : emitter_->events())
        if (e.name == "sync:error") errors.insert(e.payload.get<std::string>());
    const std::string link_error = ": not uploaded: a symbolic link is not followed";
    EXPECT_EQ(errors, (std::multiset<std::string>{"push " + (folder() / "y.txt").string() + link_error,
                                                  "push " + (folder() / "outside").string() + link_error}));
    EXPECT_EQ(std::ranges::count(uploads(), "y.txt"), 0);
    EXPECT_FALSE(service_.find("", "outside").has_value());
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"x.txt", "y.txt", "outside"}));
}

// A quick restart while a push waits for its retry: the new run's scan finds
// the file's row matching its size and time, so only the run that failed
// knows the file is owed.
TEST_F(EngineTest, PushStillOwedWhenARunEndsIsMadeByTheNextRun) {
    start();
    wait_for_scan();
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .status = 503, .count = 1000});
    const fs::path path = folder() / "owed.txt";
    write_file(path, "saved");
    ASSERT_TRUE(push_error_reported(path));
    insert_row(*state_, path, "what the service had before");

    sync_stop(*state_);
    start();
    // Until the first run is gone, every push still fails.
    ASSERT_TRUE(eventually([&] { return tasks_alive() == 2; }));
    service_.clear_faults();
    ASSERT_TRUE(eventually([&] { return service_.find("", "owed.txt").has_value(); }));
    EXPECT_EQ(service_.find("", "owed.txt")->content, "saved");
}

TEST_F(EngineTest, PushFailuresAreTriedAgainEachLaterThanTheOneBefore) {
    start();
    wait_for_scan();
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .status = 503, .count = 4});
    const auto written = std::chrono::steady_clock::now();
    write_file(folder() / "late.txt", "x");
    ASSERT_TRUE(eventually([&] { return service_.find("", "late.txt").has_value(); }));

    // Pauses of 100, 200, then the pull interval (200) twice.
    EXPECT_GE(std::chrono::steady_clock::now() - written, 700ms);
    EXPECT_EQ(std::ranges::count(uploads(), "late.txt"), 5);
    std::size_t errors = 0;
    for (const auto& e : emitter_->events()) errors += e.name == "sync:error";
    EXPECT_EQ(errors, 4u);
}

// Slower debounce than the other engine tests, so that a file written in
// pieces a few milliseconds apart never looks quiet even on a loaded machine.
class SlowDebounceEngineTest : public EngineTest {
protected:
    // A file is held while it is being written for at most the pull interval.
    static constexpr Timings kSlowDebounce{.pull_first_wait = 50ms,
                                           .pull_interval = 5000ms,
                                           .scan_delay = 150ms,
                                           .stop_check = 100ms,
                                           .self_write_window = 5000ms,
                                           .debounce_timeout = 500ms,
                                           .push_retry_first = 100ms};
    SlowDebounceEngineTest() : EngineTest(kSlowDebounce) {}
};

// A retry that comes due while the file is being written waits until the file
// has stood still as long as the watcher waits for a change. Sent in the
// middle, the service would keep half a file under a name the user then
// renamed away, and the pull would bring it back.
TEST_F(SlowDebounceEngineTest, RetryDueWhileTheFileIsBeingWrittenWaitsForTheWriteToEnd) {
    start();
    wait_for_scan();
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .status = 503, .count = 1});
    const fs::path draft = folder() / "draft.txt";
    write_file(draft, "first");
    ASSERT_TRUE(push_error_reported(draft));

    // Written in pieces for well over the retry's pause, then renamed at once.
    std::string whole;
    {
        std::ofstream out(draft, std::ios::binary | std::ios::trunc);
        for (int piece = 0; piece < 60; ++piece) {
            const std::string line = "piece " + std::to_string(piece) + "\n";
            out << line << std::flush;
            whole += line;
            std::this_thread::sleep_for(20ms);
        }
    }
    fs::rename(draft, folder() / "final.txt");

    ASSERT_TRUE(eventually([&] { return service_.find("", "final.txt").has_value(); }));
    EXPECT_EQ(service_.find("", "final.txt")->content, whole);
    std::this_thread::sleep_for(kSlowDebounce.debounce_timeout * 2);
    EXPECT_FALSE(service_.find("", "draft.txt").has_value());
    EXPECT_EQ(std::ranges::count(uploads(), "draft.txt"), 1) << "only the push that failed";
}

TEST_F(EngineTest, TurnsThatThrowAreReportedAndTheTaskGoesOn) {
    const struct {
        const char* name;
        std::string step;
        int skip;  // guarded turns of that step that pass first
        std::string report;
    } cases[] = {
        // The first "watch: " turn is the one that starts the watch.
        {"a turn of the watch loop", "watch: ", 1, "watch: loop broke"},
        {"a push", "push ", 0, "push " + (folder() / "thrown-1.txt").string() + ": loop broke"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "thrown-" + std::to_string(index++) + ".txt";
        ThrowOnceAt fault(c.step, [] { throw std::runtime_error("loop broke"); }, c.skip);
        start();
        wait_for_scan();
        write_file(folder() / name, "x");
        ASSERT_TRUE(eventually([&] { return service_.find("", name).has_value(); }));
        EXPECT_TRUE(fault.thrown());
        EXPECT_EQ(state_->last_error->copy(), c.report);
        EXPECT_TRUE(sync_status(*state_).running);
        std::vector<std::string> errors;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:error") errors.push_back(e.payload.get<std::string>());
        EXPECT_EQ(std::ranges::count(errors, c.report), 1);
        sync_stop(*state_);
        ASSERT_TRUE(eventually([&] { return tasks_alive() == 0; }));
    }
}


// The folder is renamed while the upload of a file in it waits for its
// answer: the file still reaches the service under the folder's new name.
TEST_F(EngineTest, FolderRenamedDuringAPushOfItsFileEndsUnderTheNewName) {
    start();
    wait_for_scan();
    service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .delay = 600ms, .count = 2});
    write_file(folder() / "draft" / "page.txt", "p");
    ASSERT_TRUE(service_.wait_for_requests([](const auto& log) {
        return std::ranges::any_of(log, [](const auto& r) { return r.method == "POST"; });
    }));
    fs::rename(folder() / "draft", folder() / "final");
    ASSERT_TRUE(eventually([&] {
        const auto remote = service_.find("", "final");
        return remote && service_.find(remote->uid, "page.txt");
    }));
}

// The content the service holds at a path below its root, if any.
std::optional<std::string> remote_content(const test_service::TestService& service, const fs::path& relative) {
    std::string parent;
    std::optional<test_service::Item> item;
    for (const auto& name : relative) {
        item = service.find(parent, name.string());
        if (!item) return std::nullopt;
        parent = item->uid;
    }
    if (!item || item->type != test_service::ItemType::file) return std::nullopt;
    return item->content;
}

class WatchLimitTest : public EngineTest {
protected:
    std::vector<std::string> errors_reported() const {
        std::vector<std::string> errors;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:error") errors.push_back(e.payload.get<std::string>());
        return errors;
    }

    // Every file, at its path below the sync folder, holds `content` on the
    // service, and its push has ended (a save before that would meet the push
    // still under way).
    bool service_holds(const std::vector<fs::path>& files, const std::string& content) const {
        const std::string done = "Caricato (" + std::to_string(content.size()) + " byte)";
        return eventually([&] {
            const auto pushes = activities("push");
            return std::ranges::all_of(files, [&](const fs::path& file) {
                return remote_content(service_, file.lexically_relative(folder())) == content &&
                       std::ranges::any_of(pushes, [&](const RecordedEvent& push) {
                           return push.payload["path"] == file.string() && push.payload["message"] == done;
                       });
            });
        });
    }

    void write_all(const std::vector<fs::path>& files, const std::string& content) {
        for (const auto& file : files) write_file(file, content);
    }

    // With `limit` watches for a tree of nine folders: every file reaches the
    // service, from the start on and whenever it changes; the limit is said
    // once and stays the last error until it is raised.
    void pushes_everything_beyond_the_limit(int limit) {
        if (test_support::run_with_watch_limit(limit) == WatchLimitSide::parent) return;
        std::vector<fs::path> files{folder() / "top.txt"};
        for (int n = 0; n < 8; ++n) files.push_back(folder() / ("d" + std::to_string(n)) / "f.txt");
        write_all(files, "first");

        start();
        ASSERT_TRUE(service_holds(files, "first"));
        EXPECT_EQ(state_->last_error->copy(), std::optional<std::string>(kWatchLimitMessage));
        EXPECT_TRUE(sync_status(*state_).running);

        write_all(files, "second, longer");
        ASSERT_TRUE(service_holds(files, "second, longer"));
        std::vector<fs::path> added;
        for (const auto& file : files) added.push_back(file.parent_path() / "added.txt");
        write_all(added, "added");
        ASSERT_TRUE(service_holds(added, "added"));
        EXPECT_EQ(errors_reported(), std::vector<std::string>{kWatchLimitMessage});
        EXPECT_EQ(state_->last_error->copy(), std::optional<std::string>(kWatchLimitMessage));

        // The user raises the limit: the error goes at the next look.
        ASSERT_TRUE(test_support::set_watch_limit(1000));
        ASSERT_TRUE(eventually([&] {
            const auto emitted = emitter_->events();
            return !state_->last_error->copy().has_value() && !emitted.empty() &&
                   emitted.back().name == "sync:status" && emitted.back().payload["error"].is_null();
        }));
        write_all(files, "third, longer still");
        ASSERT_TRUE(service_holds(files, "third, longer still"));
        EXPECT_EQ(errors_reported(), std::vector<std::string>{kWatchLimitMessage});
    }
};

TEST_F(WatchLimitTest, FoldersBeyondTheLimitArePushedAll) { pushes_everything_beyond_the_limit(3); }

TEST_F(WatchLimitTest, RootBeyondTheLimitIsPushedAll) { pushes_everything_beyond_the_limit(0); }

// The tree grows past the limit while the sync runs: that is said, and what
// changes in the new folders reaches the service all the same.
TEST_F(WatchLimitTest, TreeThatGrowsPastTheLimitIsSaidAndStillPushed) {
    if (test_support::run_with_watch_limit(3) == WatchLimitSide::parent) return;
    write_file(folder() / "d" / "f.txt", "before");
    start();
    ASSERT_TRUE(service_holds({folder() / "d" / "f.txt"}, "before"));
    EXPECT_TRUE(errors_reported().empty());

    std::vector<fs::path> files;
    for (int n = 0; n < 6; ++n) files.push_back(folder() / ("grown-" + std::to_string(n)) / "f.txt");
    write_all(files, "first");
    ASSERT_TRUE(service_holds(files, "first"));
    ASSERT_TRUE(eventually([&] { return errors_reported() == std::vector<std::string>{kWatchLimitMessage}; }))
        << ::testing::PrintToString(errors_reported());
    write_all(files, "second, longer");
    ASSERT_TRUE(service_holds(files, "second, longer"));
    EXPECT_EQ(errors_reported(), std::vector<std::string>{kWatchLimitMessage});
}

// No inotify instance to be had (the user's programs hold them all): that is
// said once, and the files are pushed all the same, looked at each interval.
TEST_F(WatchLimitTest, WatcherThatCannotStartIsSaidAndFilesStillPushed) {
    if (test_support::run_with_watch_limit(1000) == WatchLimitSide::parent) return;
    ASSERT_TRUE(test_support::set_inotify_instance_limit(0));
    const std::vector<fs::path> files{folder() / "top.txt", folder() / "d" / "f.txt"};
    write_all(files, "first");
    start();
    ASSERT_TRUE(service_holds(files, "first"));
    write_all(files, "second, longer");
    ASSERT_TRUE(service_holds(files, "second, longer"));
    EXPECT_EQ(errors_reported(), std::vector<std::string>{"watcher init: Too many open files"});
}

// The watch-and-push task alone on a thread of its own, its watcher's calls
// going through the test's system calls.
class WatchTaskTest : public EngineTest {
protected:
    void run_task(platform::SystemCalls calls) {
        state_->settings->store(SyncSettings{true, folder().string(), service_.base_url(), service_.token_for_account()});
        const auto generation = state_->running->with_lock([](RunState& run) {
            run.running = true;
            return ++run.generation;
        });
        // The folder's own watch is made: what changes from now on is seen.
        auto watching = std::make_shared<std::atomic<bool>>(false);
        calls.inotify_add_watch = [watching, root = folder()](int fd, const char* path, std::uint32_t mask) {
            const int wd = ::inotify_add_watch(fd, path, mask);
            if (wd >= 0 && root == path) *watching = true;
            return wd;
        };
        auto [sender, queue] = runtime::make_channel<fs::path>();
        calls_.emplace(std::move(calls));
        task_ = std::thread([this, generation, queue = std::move(queue), sender = std::move(sender)]() mutable {
            watch_and_push_task(make_sync_context(*state_), RunToken(state_->running, generation), folder(),
                                std::move(queue), std::move(sender));
        });
        ASSERT_TRUE(eventually([&] { return watching->load(); }));
        write_file(folder() / "ready.txt", "ready");
        ASSERT_TRUE(eventually([&] { return service_.find("", "ready.txt").has_value(); }))
            << ::testing::PrintToString(errors_reported());
    }

    void TearDown() override {
        state_->running->with_lock([](RunState& run) { run.running = false; });
        if (task_.joinable()) task_.join();
        calls_.reset();
        EngineTest::TearDown();
    }

    std::vector<std::string> errors_reported() const {
        std::vector<std::string> errors;
        for (const auto& e : emitter_->events())
            if (e.name == "sync:error") errors.push_back(e.payload.get<std::string>());
        return errors;
    }

    std::optional<platform::SystemCallsOverride> calls_;
    std::thread task_;
};

// Reads that lose events: once armed, what the watcher reads is dropped up to
// the close of the file named `until`, and an overflow record stands for it,
// as the kernel does when its queue is full.
struct LosingReads {
    std::mutex mutex;
    std::optional<std::string> until;

    static bool closes(const char* buffer, ssize_t length, const std::string& name) {
        for (ssize_t offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((record->mask & IN_CLOSE_WRITE) && record->len > 0 && name == record->name) return true;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
        }
        return false;
    }

    static platform::SystemCalls calls(std::shared_ptr<LosingReads> self) {
        return {.read = [self](int fd, void* buffer, std::size_t size) -> ssize_t {
                    const ssize_t length = ::read(fd, buffer, size);
                    std::lock_guard lock(self->mutex);
                    if (length <= 0 || !self->until) return length;
                    if (!closes(static_cast<const char*>(buffer), length, *self->until)) {
                        errno = EAGAIN;
                        return -1;
                    }
                    self->until.reset();
                    const inotify_event overflow{-1, IN_Q_OVERFLOW, 0, 0};
                    std::memcpy(buffer, &overflow, sizeof overflow);
                    return static_cast<ssize_t>(sizeof overflow);
                }};
    }
};

// A burst loses events: a new folder with a file and a file beside it come
// with no event at all. The overflow has the whole folder looked at, and the
// new folder is watched from then on.
TEST_F(WatchTaskTest, OverflowHasTheWholeFolderLookedAt) {
    auto reads = std::make_shared<LosingReads>();
    run_task(LosingReads::calls(reads));
    {
        std::lock_guard lock(reads->mutex);
        reads->until = "lost.txt";
    }
    write_file(folder() / "burst" / "inner.txt", "inner");
    write_file(folder() / "lost.txt", "lost");
    ASSERT_TRUE(eventually([&] {
        return remote_content(service_, "lost.txt") == "lost" && remote_content(service_, "burst/inner.txt") == "inner";
    }));
    write_file(folder() / "burst" / "later.txt", "later");
    ASSERT_TRUE(eventually([&] { return remote_content(service_, "burst/later.txt") == "later"; }));
    EXPECT_TRUE(errors_reported().empty()) << ::testing::PrintToString(errors_reported());
}

// A read that fails ends the watcher's thread: that is said once, the
// watcher is started again, and what changed meanwhile is found.
TEST_F(WatchTaskTest, WatcherThatDiesIsReportedAndStartedAgain) {
    auto fail = std::make_shared<std::atomic<bool>>(false);
    run_task({.read = [fail](int fd, void* buffer, std::size_t size) -> ssize_t {
                  if (fail->exchange(false)) {
                      errno = EIO;
                      return -1;
                  }
                  return ::read(fd, buffer, size);
              }});
    *fail = true;
    write_file(folder() / "unseen.txt", "unseen");
    ASSERT_TRUE(eventually([&] { return remote_content(service_, "unseen.txt") == "unseen"; }));
    write_file(folder() / "sub" / "after.txt", "after");
    ASSERT_TRUE(eventually([&] { return remote_content(service_, "sub/after.txt") == "after"; }));
    EXPECT_EQ(errors_reported(), std::vector<std::string>{"watch: inotify read: Input/output error"});
}

}  // namespace
}  // namespace velnor::sync
