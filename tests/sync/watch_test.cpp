// The push side's tasks: the initial scan on a real database and folder, and
// the whole engine (sync_start … sync_stop) with a real watcher against the
// test service, with short timings.
#include "src/sync/watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/sync/commands.h"
#include "src/sync/hash.h"
#include "src/sync/self_writes.h"
#include "src/sync/tasks.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tests/support/sync/waiting.h"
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
using test_support::write_file;

constexpr Timings kFast{.pull_first_wait = 50ms,
                        .pull_interval = 200ms,
                        .scan_delay = 150ms,
                        .stop_check = 400ms,
                        .self_write_window = 5000ms,
                        .debounce_timeout = 100ms};

void insert_row(SyncState& state, const fs::path& path, const std::string& content) {
    state.db->with_lock([&](Database& db) {
        auto statement = db.prepare("INSERT INTO sync_state (local_path, remote_uid, hash_sha256) VALUES (?1, ?2, ?3)");
        ASSERT_TRUE(statement.has_value());
        ASSERT_TRUE(statement->bind_text(1, path.string()).has_value());
        ASSERT_TRUE(statement->bind_text(2, "uid-" + path.filename().string()).has_value());
        ASSERT_TRUE(statement->bind_text(3, *sha256_hex(content)).has_value());
        ASSERT_TRUE(statement->step().has_value());
    });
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
        state->db->with_lock([](Database& db) { ASSERT_TRUE(db.execute_batch("DELETE FROM sync_state").has_value()); });
        insert_row(*state, c.folder / "a", "a");
        insert_row(*state, c.folder / "d" / "e" / "f", "changed since, still recorded");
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

TEST(ForwardDebouncedEvents, HandsOnBatchesAndDropsWatcherErrors) {
    auto [sender, batches] = runtime::make_channel<platform::DebouncedBatch>();
    forward_debounced_events(sender, std::unexpected(platform::WatchErrors{"inotify queue overflow"}));
    EXPECT_EQ(batches.try_recv().error(), runtime::TryRecvError::empty);

    platform::WatchEvent event{platform::EventKind::create, platform::EventDetail::none, {"/s/a"}, {}};
    forward_debounced_events(sender, platform::DebouncedBatch{event});
    auto batch = batches.try_recv();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->front().paths, std::vector<fs::path>{"/s/a"});
}

class EngineTest : public ServiceStateTest {
protected:
    EngineTest() : ServiceStateTest("velnor-watch", kFast, Settings::untouched) {}
    void TearDown() override {
        if (!state_) return;
        sync_stop(*state_);
        EXPECT_TRUE(eventually([&] { return tasks_alive() == 0; }));
    }

    void start() {
        auto started =
            sync_start(*state_, {true, folder().string(), service_.base_url(), service_.token_for_account()});
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    // The scan is the only task that holds the db cell without a context.
    void wait_for_scan() {
        ASSERT_TRUE(eventually([&] { return state_->db.use_count() == state_->settings.use_count(); }));
    }

    // Watch-and-push and pull each hold a context; the scan holds the db cell.
    long tasks_alive() const { return state_->settings.use_count() - 1; }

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

    start();
    std::this_thread::sleep_for(kFast.scan_delay / 2);
    EXPECT_TRUE(uploads().empty());

    ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }));
    const auto uploaded = uploads();
    EXPECT_EQ(std::set<std::string>(uploaded.begin(), uploaded.end()),
              (std::set<std::string>{"new.txt", "deep.txt"}));
    ASSERT_TRUE(service_.find("", "sub").has_value());
    EXPECT_TRUE(service_.find(service_.find("", "sub")->uid, "deep.txt").has_value());
    std::this_thread::sleep_for(kFast.stop_check);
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

    fs::remove(folder() / "a" / "b" / "x.txt");
    ASSERT_TRUE(eventually([&] { return activities("delete").size() == 1; }));
    const auto removed = activities("delete")[0].payload;
    EXPECT_EQ(removed["path"], (folder() / "a" / "b" / "x.txt").string());
    EXPECT_EQ(removed["message"], "Eliminazione locale rilevata (delete remoto da implementare)");
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(service_.find(service_.find("", "a")->uid, "b").has_value());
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
    // Named as this process's own, so that the pull's clean-up leaves it be.
    const fs::path part = folder() / (".velnor-part-" + std::to_string(::getpid()) + "-0123456789abcdef");
    write_file(part, "content on its way");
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

    ASSERT_TRUE(eventually([&] { return tasks_alive() == 0; }));
    write_file(folder() / "after.txt", "x");
    std::this_thread::sleep_for(kFast.debounce_timeout * 4);
    EXPECT_EQ(uploads().size(), static_cast<std::size_t>(written));
}

TEST_F(EngineTest, StartStopStartLeavesOneSetOfTasks) {
    start();
    sync_stop(*state_);
    start();

    // The second set: one watch-and-push and one pull task (the scan ends).
    ASSERT_TRUE(eventually([&] { return tasks_alive() == 2 && state_->db.use_count() == 3; }))
        << tasks_alive() << " " << state_->db.use_count();
    std::this_thread::sleep_for(kFast.stop_check * 3);
    EXPECT_EQ(tasks_alive(), 2);

    write_file(folder() / "once.txt", "x");
    ASSERT_TRUE(eventually([&] { return activities("push").size() == 1; }));
    std::this_thread::sleep_for(kFast.debounce_timeout * 3);
    EXPECT_EQ(uploads(), std::vector<std::string>{"once.txt"});
}

}  // namespace
}  // namespace velnor::sync
