// The debounced watcher on a real inotify watch over a temporary folder, with
// short timings. Timing-sensitive checks use a firm lower bound and a
// generous upper one.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debouncer.h"
#include "platform/system_calls.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/temp_folder.h"
#include "tests/support/watch_limit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::platform::DebounceResult;
using velnor::platform::DebounceTimings;
using velnor::platform::Debouncer;
using velnor::platform::EventDetail;
using velnor::platform::EventKind;
using velnor::platform::WatchEvent;
using velnor::platform::Watcher;
using velnor::platform::real_system_calls;
using velnor::platform::SystemCallsOverride;
using velnor::platform::WatchSink;
using Clock = std::chrono::steady_clock;
using velnor::test_support::append_file;
using velnor::test_support::run_with_watch_limit;
using velnor::test_support::set_watch_limit;
using velnor::test_support::TempFolder;
using velnor::test_support::WatchLimitSide;
using velnor::test_support::write_file;

namespace {

// kShort.timeout also serves as the quiet period the tests wait for before taking what came.
constexpr DebounceTimings kShort{200ms, 25ms};

// One call of the debouncer's callback, with the time it arrived for the timing checks.
struct Delivery {
    DebounceResult result;
    Clock::time_point at;
};

// Receives the debouncer's deliveries on its thread and lets the test thread wait for them; it is
// handed over through std::ref, so the debouncer calls this object and not a copy.
class Collector {
public:
    void operator()(DebounceResult result) {
        std::lock_guard lock(mutex_);
        deliveries_.push_back({std::move(result), Clock::now()});
        // Wakes every waiter, each of which checks its own condition again.
        changed_.notify_all();
    }

    // Waits until at least `count` deliveries came, at most `limit`.
    std::vector<Delivery> wait_for(std::size_t count, Clock::duration limit = 5s) {
        std::unique_lock lock(mutex_);
        // Returns whatever came when the limit passes, even fewer than count; callers check the
        // size themselves.
        changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

    // Waits until `done` holds for what came, at most `limit`.
    template <class Done>
    std::vector<Delivery> wait_until(Done done, Clock::duration limit = 10s) {
        std::unique_lock lock(mutex_);
        // Like wait_for, gives back what came when the limit passes, whether or not done holds.
        changed_.wait_for(lock, limit, [&] { return done(deliveries_); });
        return deliveries_;
    }

    // Waits for a first delivery, then until `quiet` passes without another.
    std::vector<Delivery> settle(Clock::duration quiet) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return !deliveries_.empty(); });
        // Each pass waits up to quiet for something new; the loop ends after a full quiet with
        // nothing new. With quiet 200ms and deliveries at 0 and 150ms, it returns at about 350ms.
        for (std::size_t seen = 0; seen != deliveries_.size();) {
            seen = deliveries_.size();
            changed_.wait_for(lock, quiet, [&] { return deliveries_.size() != seen; });
        }
        return deliveries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// Gives one event as text: its kind, then its paths relative to the root. A modify with the name
// detail reads as a rename, so moving f to g gives "rename f g".
std::string describe(const WatchEvent& event, const fs::path& root) {
    std::string text;
    switch (event.kind) {
    case EventKind::any: text = "any"; break;
    case EventKind::access: text = "access"; break;
    case EventKind::create: text = "create"; break;
    case EventKind::modify: text = event.detail == EventDetail::name ? "rename" : "modify"; break;
    case EventKind::remove: text = "remove"; break;
    case EventKind::other: text = "other"; break;
    }
    for (const auto& path : event.paths) text += " " + path.lexically_relative(root).string();
    return text;
}

// Flattens the events of every successful delivery, in order, skipping error deliveries.
std::vector<std::string> events_of(const std::vector<Delivery>& deliveries, const fs::path& root) {
    std::vector<std::string> texts;
    for (const auto& delivery : deliveries) {
        if (!delivery.result) continue;
        for (const auto& event : *delivery.result) texts.push_back(describe(event, root));
    }
    return texts;
}

// An error delivery carries a list of texts; these are joined across deliveries in order.
std::vector<std::string> errors_of(const std::vector<Delivery>& deliveries) {
    std::vector<std::string> errors;
    for (const auto& delivery : deliveries) {
        if (delivery.result) continue;
        errors.insert(errors.end(), delivery.result.error().begin(), delivery.result.error().end());
    }
    return errors;
}

// Failures are reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value.
std::unique_ptr<Debouncer> start(Collector& collector, const fs::path& root) {
    auto debouncer = Debouncer::create(kShort, std::ref(collector));
    EXPECT_TRUE(debouncer.has_value()) << debouncer.error();
    auto watched = (*debouncer)->watch_recursive(root);
    EXPECT_TRUE(watched.has_value()) << watched.error();
    return std::move(*debouncer);
}

// before runs before the watch starts and act after it; expected lists the event texts in order.
struct MergeCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> before;
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    std::vector<std::string> expected;
};

void nothing(const fs::path&, const fs::path&) {}

}  // namespace

TEST(Watcher, EventsOfEachChangeAfterDebouncing) {
    const MergeCase cases[] = {
        {"burst of writes to a new file", nothing,
         [](auto& root, auto&) {
             // Five appends to a new file merge into one create.
             for (int i = 0; i < 5; ++i) append_file(root / "f", "x");
         },
         {"create f"}},
        {"appends to an existing file", [](auto& root, auto&) { write_file(root / "f", "a"); },
         [](auto& root, auto&) {
             // Appends to a file that existed before watching merge into one modify.
             for (int i = 0; i < 3; ++i) append_file(root / "f", "b");
         },
         {"modify f"}},
        {"rename inside the folder", [](auto& root, auto&) { write_file(root / "f", "a"); },
         [](auto& root, auto&) { fs::rename(root / "f", root / "g"); }, {"rename f g"}},
        {"removal", [](auto& root, auto&) { write_file(root / "f", "a"); },
         [](auto& root, auto&) { fs::remove(root / "f"); }, {"remove f"}},
        {"created and removed within the timeout", nothing,
         [](auto& root, auto&) {
             // A file made and removed within the timeout leaves no event; the marker gives the
             // wait something to settle on.
             write_file(root / "tmp", "x");
             fs::remove(root / "tmp");
             write_file(root / "marker", "x");
         },
         {"create marker"}},
        {"save through a temporary file", [](auto& root, auto&) { write_file(root / "f", "a"); },
         [](auto& root, auto&) {
             // Saving through a temporary file that replaces f shows as a create of f.
             write_file(root / "f.tmp", "b");
             fs::rename(root / "f.tmp", root / "f");
         },
         {"create f"}},
        {"new subfolder is followed", nothing,
         [](auto& root, auto&) {
             // New subfolders are watched as they appear, so the file made two levels down is
             // still seen.
             fs::create_directories(root / "d" / "e");
             write_file(root / "d" / "e" / "x", "x");
         },
         {"create d", "create d/e", "create d/e/x"}},
        {"folder moved in", [](auto&, auto& outside) {
             // Prepared outside the watched tree, so moving it in reports both the folder and what
             // it already holds.
             fs::create_directory(outside / "m");
             write_file(outside / "m" / "x", "x");
         },
         [](auto& root, auto& outside) { fs::rename(outside / "m", root / "m"); },
         {"create m", "create m/x"}},
        {"folder moved out is no longer watched", [](auto& root, auto&) {
             fs::create_directory(root / "d");
             write_file(root / "d" / "x", "x");
         },
         [](auto& root, auto& outside) {
             // The append after the move lies outside the tree and is not reported.
             fs::rename(root / "d", outside / "d");
             append_file(outside / "d" / "x", "more");
         },
         {"remove d"}},
        {"renamed folder keeps its watch", [](auto& root, auto&) { fs::create_directory(root / "d"); },
         [](auto& root, auto&) {
             // The watch follows the rename, so the new file is reported under the new name.
             fs::rename(root / "d", root / "e");
             write_file(root / "e" / "x", "x");
         },
         {"rename d e", "create e/x"}},
        {"folder removed with its file", [](auto& root, auto&) {
             // Removing the folder with its contents reports the file before the folder.
             fs::create_directory(root / "d");
             write_file(root / "d" / "x", "x");
         },
         [](auto& root, auto&) { fs::remove_all(root / "d"); }, {"remove d/x", "remove d"}},
        {"change deep below", [](auto& root, auto&) { fs::create_directories(root / "a" / "b" / "c"); },
         [](auto& root, auto&) { write_file(root / "a" / "b" / "c" / "x", "x"); }, {"create a/b/c/x"}},
    };
    // Each case gets fresh folders and a fresh collector; before runs before watching so its
    // events are never seen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root("velnor-watcher"), outside("velnor-watcher");
        c.before(root.path(), outside.path());
        Collector collector;
        auto debouncer = start(collector, root.path());
        c.act(root.path(), outside.path());
        // Takes what came once a full timeout passes without another delivery.
        const auto deliveries = collector.settle(kShort.timeout);
        EXPECT_EQ(events_of(deliveries, root.path()), c.expected);
        EXPECT_TRUE(errors_of(deliveries).empty());
    }
}

TEST(Watcher, BurstGivesOneBatchOneTimeoutAfterTheLastWrite) {
    TempFolder root("velnor-watcher");
    Collector collector;
    const DebounceTimings timings{500ms, 50ms};
    auto debouncer = Debouncer::create(timings, std::ref(collector));
    ASSERT_TRUE(debouncer.has_value());
    ASSERT_TRUE((*debouncer)->watch_recursive(root.path()).has_value());

    // Writes 50ms apart, each well within the 500ms timeout of the last, so the burst should come
    // as one batch.
    for (int i = 0; i < 5; ++i) {
        append_file(root.path() / "f", "chunk");
        std::this_thread::sleep_for(50ms);
    }
    // The last append came just before the final 50ms sleep.
    const auto last_write = Clock::now() - 50ms;
    const auto deliveries = collector.settle(timings.timeout * 2);

    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(events_of(deliveries, root.path()), std::vector<std::string>{"create f"});
    // The delivery comes no sooner than the timeout after the last write, so the wait counts from
    // the last event, not the first.
    EXPECT_GE(deliveries[0].at - last_write, timings.timeout);
    EXPECT_LT(deliveries[0].at - last_write, timings.timeout + 1500ms);
}

TEST(Watcher, RootThatCannotBeWatchedIsAnError) {
    TempFolder root("velnor-watcher");
    Collector collector;
    auto missing = Debouncer::create(kShort, std::ref(collector));
    ASSERT_TRUE(missing.has_value());
    auto result = (*missing)->watch_recursive(root.path() / "absent");
    ASSERT_FALSE(result.has_value());
    // The error carries the system's text for the missing folder.
    EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();

    // The limit is no error of the root: it is listed, to be tried again.
    const SystemCallsOverride exhausted{{.inotify_add_watch = [](int, const char*, std::uint32_t) {
        errno = ENOSPC;
        return -1;
    }}};
    auto limited = Debouncer::create(kShort, std::ref(collector));
    ASSERT_TRUE(limited.has_value());
    result = (*limited)->watch_recursive(root.path());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*limited)->unwatched(), std::vector<fs::path>{root.path()});
}

// One watch is allowed: the root takes it, and the new folder d is refused.
TEST(Watcher, WatchLimitOnANewFolderIsAWatcherError) {
    TempFolder root("velnor-watcher");
    Collector collector;
    int watches_left = 1;
    const SystemCallsOverride limit{{.inotify_add_watch = [&watches_left](int fd, const char* path, std::uint32_t mask) {
        if (watches_left-- <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    }}};
    auto debouncer = start(collector, root.path());
    fs::create_directory(root.path() / "d");
    write_file(root.path() / "f", "x");

    const auto deliveries = collector.settle(kShort.timeout * 2);
    // The refused watch arrives as an error delivery while the events of d and f still arrive as
    // usual.
    EXPECT_EQ(errors_of(deliveries), std::vector<std::string>{"inotify watch limit reached"});
    EXPECT_EQ(events_of(deliveries, root.path()), (std::vector<std::string>{"create d", "create f"}));
}

// The folder is renamed while the watches are being set up: the watch on
// its subfolder, asked for under the old name, is never made. Once the
// rename arrives, what lies below the new name is watched all the same.
TEST(Watcher, FolderRenamedWhileItsWatchesAreMadeIsWatchedUnderItsNewName) {
    TempFolder root("velnor-watcher");
    fs::create_directories(root.path() / "a" / "b");
    bool renamed = false;
    const SystemCallsOverride renaming{{.inotify_add_watch = [&](int fd, const char* path, std::uint32_t mask) {
        // Only the first request for a/b is refused, after a has been renamed to a2, as if the
        // rename had raced the setup.
        if (!renamed && std::string_view(path).ends_with("/a/b")) {
            renamed = true;
            fs::rename(root.path() / "a", root.path() / "a2");
            errno = ENOENT;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    }}};
    Collector collector;
    auto debouncer = start(collector, root.path());
    ASSERT_TRUE(renamed);
    // Drains whatever the setup and the rename produced before the check.
    collector.settle(kShort.timeout * 2);

    write_file(root.path() / "a2" / "b" / "f", "x");
    const auto events = events_of(collector.settle(kShort.timeout * 2), root.path());
    // The file's create event shows a2/b was watched once the rename was seen.
    EXPECT_NE(std::ranges::find(events, "create a2/b/f"), events.end()) << ::testing::PrintToString(events);
}

TEST(Watcher, NothingIsDeliveredAfterTheDebouncerIsGone) {
    TempFolder root("velnor-watcher");
    Collector collector;
    auto debouncer = start(collector, root.path());
    write_file(root.path() / "f", "x");
    debouncer.reset();
    // Nothing arrives within three timeouts of the write, though the debouncer was destroyed
    // before its first timeout ran out.
    EXPECT_TRUE(collector.wait_for(1, kShort.timeout * 3).empty());
}

namespace {

// True when folder's components are a prefix of path's, equal paths included: /t/a holds /t/a/x
// but not /t/ab.
bool is_within(const fs::path& path, const fs::path& folder) {
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

}  // namespace

// With fewer watches than folders, the folders beyond the limit are listed
// (what lies below a listed one is not watched either) and the others are
// watched; once the limit is raised, a retry watches them all.
TEST(WatchLimit, FoldersBeyondItAreListedAndWatchedOnceItIsRaised) {
    // When the call reports the parent side, the test ends here; the body below runs only on the
    // other side.
    if (run_with_watch_limit(3) == WatchLimitSide::parent) return;
    // Rising limits only: watches of a case that ended may be freed late.
    const struct {
        const char* name;
        int limit;
    } cases[] = {{"some folders kept out", 3}, {"the root kept out", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_watch_limit(c.limit));
        TempFolder root("velnor-watcher");
        // The root and eight folders below it: nine folders in all.
        std::vector<fs::path> folders{root.path()};
        for (const char* name : {"a", "a/x", "b", "b/x", "c", "c/x", "d", "d/x"}) {
            fs::create_directory(root.path() / name);
            folders.push_back(root.path() / name);
        }
        Collector collector;
        auto debouncer = start(collector, root.path());
        ASSERT_TRUE(debouncer);

        const auto unwatched = debouncer->unwatched();
        if (c.limit == 0) {
            EXPECT_EQ(unwatched, std::vector<fs::path>{root.path()});
        }
        std::size_t covered = 0;
        for (const auto& folder : folders) {
            covered += std::ranges::any_of(unwatched, [&](const fs::path& out) { return is_within(folder, out); });
        }
        // With a limit of 3, three of the nine folders are watched and the other six lie within a
        // listed folder.
        EXPECT_EQ(folders.size() - covered, static_cast<std::size_t>(c.limit)) << ::testing::PrintToString(unwatched);
        for (const auto& out : unwatched) {
            EXPECT_NE(std::ranges::find(folders, out), folders.end()) << out;
            // The count of 1 is the folder itself, so no listed folder lies below another listed
            // one.
            EXPECT_EQ(std::ranges::count_if(unwatched, [&](const fs::path& other) { return is_within(out, other); }), 1)
                << out << " lies below another listed folder";
        }

        ASSERT_TRUE(set_watch_limit(1000));
        // After the limit is raised, the retry must leave nothing unwatched.
        EXPECT_TRUE(debouncer->retry_unwatched().empty());
        EXPECT_TRUE(debouncer->unwatched().empty());
        std::vector<std::string> expected;
        for (const auto& folder : folders) {
            write_file(folder / "f", "x");
            expected.push_back("create " + (folder / "f").lexically_relative(root.path()).string());
        }
        const auto deliveries = collector.wait_until([&](const std::vector<Delivery>& came) {
            return events_of(came, root.path()).size() >= expected.size();
        });
        auto events = events_of(deliveries, root.path());
        // Folders are written in turn but events may arrive in any order, so both lists are sorted
        // first.
        std::ranges::sort(events);
        std::ranges::sort(expected);
        EXPECT_EQ(events, expected);
        EXPECT_TRUE(errors_of(deliveries).empty());
    }
}

// A folder made while the limit is reached is listed under its name, follows
// a rename, and is forgotten once it leaves the tree.
TEST(WatchLimit, FolderMadeBeyondItIsListedWhereverItGoes) {
    // A limit of two: the root and a take both watches, so b, made later, cannot be watched.
    if (run_with_watch_limit(2) == WatchLimitSide::parent) return;
    TempFolder root("velnor-watcher"), outside("velnor-watcher");
    fs::create_directory(root.path() / "a");
    Collector collector;
    auto debouncer = start(collector, root.path());
    ASSERT_TRUE(debouncer);
    EXPECT_TRUE(debouncer->unwatched().empty());

    fs::create_directory(root.path() / "b");
    // The error and the event come in deliveries of their own.
    collector.wait_for(2);
    auto deliveries = collector.settle(kShort.timeout * 2);
    EXPECT_EQ(errors_of(deliveries), std::vector<std::string>{"inotify watch limit reached"});
    EXPECT_EQ(events_of(deliveries, root.path()), std::vector<std::string>{"create b"});
    EXPECT_EQ(debouncer->unwatched(), std::vector<fs::path>{root.path() / "b"});

    fs::rename(root.path() / "b", root.path() / "a" / "b2");
    // The marker makes a delivery to wait for, since the move of an unwatched folder may produce
    // none of its own.
    write_file(root.path() / "marker-1", "x");
    ASSERT_TRUE(collector.wait_for(deliveries.size() + 1).size() > deliveries.size());
    deliveries = collector.settle(kShort.timeout * 2);
    EXPECT_EQ(debouncer->unwatched(), std::vector<fs::path>{root.path() / "a" / "b2"});

    fs::rename(root.path() / "a" / "b2", outside.path() / "b3");
    write_file(root.path() / "marker-2", "x");
    ASSERT_TRUE(collector.wait_for(deliveries.size() + 1).size() > deliveries.size());
    collector.settle(kShort.timeout * 2);
    // Once the folder leaves the tree, it is no longer listed.
    EXPECT_TRUE(debouncer->unwatched().empty());
}

// Events lost to a full queue: the watcher's thread is held while more
// events than the queue takes are made, among them a new folder and a moved
// one. After the overflow both are watched under their present names.
TEST(Watcher, AfterAnOverflowFoldersMadeOrMovedMeanwhileAreWatched) {
    long queued = 0;
    // The queue size comes from the kernel setting; the test is skipped when it cannot be read or
    // is too large to fill in reasonable time.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 200000) GTEST_SKIP() << "inotify queue of " << queued << " events: too long to fill here";
    TempFolder root("velnor-watcher");
    fs::create_directory(root.path() / "old");

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    std::vector<std::string> events, errors;
    // The first event holds the watcher's thread until released, so events pile up in the kernel's
    // queue; later events pass straight through.
    WatchSink sink{[&](WatchEvent event) {
                       std::unique_lock lock(mutex);
                       events.push_back(describe(event, root.path()));
                       changed.notify_all();
                       if (released) return;
                       held = true;
                       changed.wait(lock, [&] { return released; });
                   },
                   [&](std::string error) {
                       std::lock_guard lock(mutex);
                       errors.push_back(std::move(error));
                       changed.notify_all();
                   }};
    auto watcher = Watcher::create(sink);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch_recursive(root.path()).has_value());
    const auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };

    write_file(root.path() / "first", "x");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
    }
    // A create, a modify and a close for each file.
    for (long n = 0; n < queued / 3 + 1000; ++n) write_file(root.path() / ("flood-" + std::to_string(n)), "x");
    // Both changes happen while the thread is held, so their events are lost in the overflow.
    fs::create_directory(root.path() / "late");
    fs::rename(root.path() / "old", root.path() / "moved");
    release();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !errors.empty(); }));
        // The overflow is reported exactly once.
        EXPECT_EQ(errors, std::vector<std::string>{"inotify queue overflow"});
    }

    write_file(root.path() / "late" / "x", "x");
    write_file(root.path() / "moved" / "y", "y");
    write_file(root.path() / "marker", "m");
    std::unique_lock lock(mutex);
    // The marker is written last, so the wait ends once its event arrives.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return std::ranges::count(events, "create marker") > 0; }));
    EXPECT_EQ(std::ranges::count(events, "create late/x"), 1);
    EXPECT_EQ(std::ranges::count(events, "create moved/y"), 1);
    // The moved folder is watched under its new name only.
    EXPECT_EQ(std::ranges::count(events, "create old/y"), 0);
}

TEST(Watcher, FailedReadEndsTheWatcherAndSaysSo) {
    std::atomic<bool> fail{true};
    // The first read fails with EIO, and later reads go to the real call.
    const SystemCallsOverride failing{{.read = [&fail](int fd, void* buffer, std::size_t size) -> ssize_t {
        if (fail.exchange(false)) {
            errno = EIO;
            return -1;
        }
        return ::read(fd, buffer, size);
    }}};
    TempFolder root("velnor-watcher");
    Collector collector;
    auto debouncer = start(collector, root.path());
    EXPECT_TRUE(debouncer->alive());
    write_file(root.path() / "f", "x");
    const auto deliveries = collector.wait_for(1);
    EXPECT_EQ(errors_of(deliveries), std::vector<std::string>{"inotify read: Input/output error"});
    // After the failed read, the watcher reports itself no longer alive.
    EXPECT_FALSE(debouncer->alive());
}
