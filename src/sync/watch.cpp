// The push side's watch-and-push task: watcher batches in, one push at a
// time out, failed pushes tried again, the folder looked at (scan.h) where
// the watch falls short.
// Map: BatchQueue (one batch into the queue) · push_one · FolderWatch (the
// debouncer, what it does not cover, the limit's report) ·
// watch_and_push_task.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_time.h"
#include "platform/tree_walk.h"
#include "runtime/select.h"
#include "src/sync/display_path.h"
#include "src/sync/events.h"
#include "src/sync/file_stamp.h"
#include "src/sync/push.h"
#include "src/sync/push_retry.h"
#include "src/sync/self_writes.h"
#include "src/sync/task_turn.h"
#include "src/sync/tasks.h"
#include "src/sync/transfer_file.h"
#include "src/sync/watch.h"

namespace velnor::sync {

namespace fs = std::filesystem;

// Files that the engine itself keeps in the sync folder (a download's file in
// the making): never queued, never reported.
bool is_engine_file(const fs::path& path) { return is_transfer_file(path); }

namespace {

bool is_folder_not_followed(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A folder that is created, moved in or renamed brings files that get no
// event of their own (a rename inside the tree, or files made before the
// watch on the new folder took hold).
bool may_bring_files(const platform::WatchEvent& event) {
    return event.kind == platform::EventKind::create ||
           (event.kind == platform::EventKind::modify && event.detail == platform::EventDetail::name);
}

class BatchQueue {
public:
    BatchQueue(const SyncContext& context, const PushSender& sender) : context_(context), sender_(sender) {}

    void handle(const platform::DebouncedBatch& batch) {
        for (const auto& event : batch) {
            for (const auto& path : event.paths) {
                if (is_engine_file(path) || is_recent_self_write(context_, path)) continue;
                switch (event.kind) {
                case platform::EventKind::create:
                case platform::EventKind::modify:
                    // Already queued from its folder's walk in this batch.
                    if (walked_.contains(path.native())) break;
                    queue(path);
                    if (may_bring_files(event) && is_folder_not_followed(path)) queue_files_below(path);
                    break;
                case platform::EventKind::remove: emit_activity(context_, "delete", path, kDeleteMessage); break;
                case platform::EventKind::any:
                case platform::EventKind::access:
                case platform::EventKind::other: break;
                }
            }
        }
    }

private:
    void queue(const fs::path& path) {
        queued_.insert(path.native());
        sender_.send(path);
    }

    void queue_files_below(const fs::path& folder) {
        platform::walk_tree(folder, [&](const platform::WalkEntry& entry) {
            if (entry.type != platform::WalkType::file || queued_.contains(entry.path.native())) return;
            if (is_engine_file(entry.path) || is_recent_self_write(context_, entry.path)) return;
            walked_.insert(entry.path.native());
            queue(entry.path);
        });
    }

    const SyncContext& context_;
    const PushSender& sender_;
    std::unordered_set<std::string> queued_;
    std::unordered_set<std::string> walked_;
};

// How much longer a file written a moment ago must stay as it is before it
// is sent. The debouncer sends a path only once it has been quiet for its
// timeout; a retry, the scan and a folder's walk reach the push without it
// and would catch a write half done.
std::optional<std::chrono::milliseconds> quiet_left(const fs::path& path, std::chrono::milliseconds quiet) {
    const auto seen = std::chrono::system_clock::now();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return quiet_left(stamp_of(status), quiet, seen);
}

// A failure that may pass is tried again soon; a refusal later.
void push_one(const SyncContext& context, const fs::path& path, PushRetries& retries) {
    // False once the path has been held too long: it is then sent as it stands.
    const auto hold = [&](std::chrono::milliseconds left) {
        const auto now = context.clock->now();
        return retries.held(path, now, now + left);
    };
    auto quiet = context.timings.debounce_timeout;
    if (auto left = quiet_left(path, quiet)) {
        if (hold(*left)) return;
        quiet = std::chrono::milliseconds::zero();
    }
    const std::string prefix = fmt::format("push {}: ", display_path(path));
    std::optional<std::string> failure;
    bool transient = true;
    bool held = false;
    const TurnReport thrown = [&](std::string message) { failure = std::move(message); };
    guarded_turn(thrown, prefix, [&] {
        auto pushed = push_file_when_quiet(context, path, quiet);
        // Written again between the look above and the read (an editor that
        // truncates, then writes): held the same way.
        if (pushed && *pushed) {
            if ((held = hold(**pushed))) return;
            pushed = push_file_when_quiet(context, path, std::chrono::milliseconds::zero());
        }
        if (!pushed) {
            transient = is_transient_push_error(pushed.error());
            failure = prefix + pushed.error().text();
        }
    });
    if (held) return;
    if (!failure) {
        retries.succeeded(path);
        return;
    }
    report_error(context, std::move(*failure));
    retries.failed(path, context.clock->now(),
                   transient ? PushRetries::Failure::transient : PushRetries::Failure::refusal);
}

}  // namespace

void forward_debounced_events(const BatchSender& batches, platform::DebounceResult result) {
    batches.send(std::move(result));
}

WatchWake select_watch_event(BatchReceiver& batches, PushReceiver& queue, runtime::Timer& timer) {
    // The timer never closes, so the wait always ends with one of the three.
    return *runtime::select(batches, queue, timer);
}

namespace {

// The debouncer over the sync folder, and what it does not cover: the
// folders the watch limit keeps out, or the whole folder while no watcher
// runs (it died, or could not be started again). What is not covered is
// looked at once a pull interval, the way the initial scan looks; events
// that were lost (an overflow, a watcher that died) have the whole folder
// looked at at once.
class FolderWatch {
public:
    enum class Start { watching, unwatched, failed };

    FolderWatch(const SyncContext& context, fs::path folder, BatchSender batches)
        : context_(context), folder_(std::move(folder)), batches_(std::move(batches)),
          next_look_(context.clock->now() + context.timings.pull_interval) {}

    // `failed`: the folder itself cannot be watched (it is missing, or may
    // not be read); the task ends, as nothing there can be pushed either.
    Start start() {
        auto created = create();
        if (!created) {
            report_failure(fmt::format("watcher init: {}", created.error()));
            return Start::unwatched;
        }
        auto watched = (*created)->watch_recursive(folder_);
        if (!watched) {
            report_error(context_, fmt::format("watch: {}", watched.error()));
            return Start::failed;
        }
        debouncer_ = std::move(*created);
        unwatched_ = debouncer_->unwatched();
        started_at_ = context_.clock->now();
        keep_limit_error();
        return Start::watching;
    }

    void handle_errors(const platform::WatchErrors& errors, const PushSender& sender, const TurnReport& report) {
        bool lost = false;
        for (const auto& error : errors) {
            if (error == platform::kQueueOverflowText) {
                lost = true;
            } else if (error != platform::kWatchLimitText) {
                report_failure(fmt::format("watch: {}", error));
            }
        }
        if (debouncer_ && !debouncer_->alive()) {
            // What it held back and what came since is lost with it. One that
            // dies again soon after is started again only at the next look.
            debouncer_.reset();
            if (context_.clock->now() - started_at_ >= context_.timings.pull_interval) restart();
            lost = true;
        }
        if (debouncer_) unwatched_ = debouncer_->unwatched();
        if (lost) look_at({folder_}, sender, report);
        keep_limit_error();
    }

    // Once a pull interval, while the watch falls short.
    void tend(const PushSender& sender, const TurnReport& report) {
        const auto now = context_.clock->now();
        // A watcher that has held a whole interval has got over its failure.
        if (failure_ && debouncer_ && now - started_at_ >= context_.timings.pull_interval) failure_.reset();
        if (debouncer_ && unwatched_.empty()) return;
        if (now < next_look_) return;
        next_look_ = now + context_.timings.pull_interval;
        // Watched first, then looked at: a change after the watch took hold
        // comes as an event, one before it is found by the look.
        std::vector<fs::path> folders;
        if (!debouncer_) {
            restart();
            folders.push_back(folder_);
        } else {
            folders = std::move(unwatched_);
            unwatched_ = debouncer_->retry_unwatched();
            folders.insert(folders.end(), unwatched_.begin(), unwatched_.end());
        }
        look_at(std::move(folders), sender, report);
        keep_limit_error();
    }

    void stop() { debouncer_.reset(); }

private:
    using Clock = std::chrono::steady_clock;

    std::expected<std::unique_ptr<platform::Debouncer>, std::string> create() {
        const platform::DebounceTimings timings{context_.timings.debounce_timeout, std::nullopt};
        return platform::Debouncer::create(
            timings,
            [batches = batches_](platform::DebounceResult result) {
                forward_debounced_events(batches, std::move(result));
            });
    }

    void restart() {
        auto created = create();
        if (!created) return report_failure(fmt::format("watcher init: {}", created.error()));
        if (auto watched = (*created)->watch_recursive(folder_); !watched) {
            return report_failure(fmt::format("watch: {}", watched.error()));
        }
        debouncer_ = std::move(*created);
        unwatched_ = debouncer_->unwatched();
        started_at_ = context_.clock->now();
    }

    // A watcher that cannot be had, or dies again, is said once, not at every try.
    void report_failure(std::string message) {
        if (failure_ == message) return;
        failure_ = message;
        report_error(context_, std::move(message));
    }

    void look_at(std::vector<fs::path> folders, const PushSender& sender, const TurnReport& report) {
        std::ranges::sort(folders);
        const auto [first, last] = std::ranges::unique(folders);
        folders.erase(first, last);
        const fs::path* covering = nullptr;
        for (const auto& folder : folders) {
            // Sorted, a folder comes right after the one that holds it.
            if (covering && is_within(folder, *covering)) continue;
            covering = &folder;
            queue_unsynced_files(context_.db, folder, sender, report, "rescan",
                                 [this](const fs::path& path) { return is_recent_self_write(context_, path); });
        }
    }

    static bool is_within(const fs::path& path, const fs::path& folder) {
        auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return f == folder.end();
    }

    // The limit's one report; it stays the last error while the limit holds
    // (put back where another report replaced it) and goes once every
    // folder is watched.
    void keep_limit_error() {
        if (unwatched_.empty()) {
            if (!limit_reported_) return;
            limit_reported_ = false;
            const bool cleared = context_.last_error->with_lock([](OptionalText& error) {
                if (error != kWatchLimitMessage) return false;
                error.reset();
                return true;
            });
            if (cleared) emit_status(context_);
            return;
        }
        if (!limit_reported_) {
            limit_reported_ = true;
            return report_error(context_, kWatchLimitMessage);
        }
        const bool restored = context_.last_error->with_lock([](OptionalText& error) {
            if (error == kWatchLimitMessage) return false;
            error = kWatchLimitMessage;
            return true;
        });
        if (restored) emit_status(context_);
    }

    const SyncContext& context_;
    const fs::path folder_;
    const BatchSender batches_;
    std::unique_ptr<platform::Debouncer> debouncer_;
    std::vector<fs::path> unwatched_;
    Clock::time_point next_look_;
    Clock::time_point started_at_;
    std::optional<std::string> failure_;
    bool limit_reported_ = false;
};

}  // namespace

void watch_and_push_task(SyncContext context, RunToken run, fs::path folder, PushReceiver queue,
                         PushSender sender, CellRef<std::optional<PushSender>> successor) {
    const TurnReport report = [&context](std::string message) { report_error(context, std::move(message)); };
    std::optional<BatchReceiver> batches;
    std::optional<FolderWatch> watch;
    guarded_turn(report, "watcher init: ", [&] {
        auto [batch_sender, batch_receiver] = runtime::make_channel<platform::DebounceResult>();
        batches.emplace(std::move(batch_receiver));
        watch.emplace(context, folder, std::move(batch_sender));
    });
    if (!watch) return;
    bool watching = false;
    guarded_turn(report, "watch: ", [&] { watching = watch->start() != FolderWatch::Start::failed; });
    if (!watching) return;

    PushRetries retries(context.timings.push_retry_first, context.timings.pull_interval);
    for (bool stopped = false; !stopped;) {
        const bool turned = guarded_turn(report, "watch: ", [&] {
            for (auto& path : retries.take_due(context.clock->now())) sender.send(std::move(path));
            watch->tend(sender, report);
            runtime::Timer timer(context.clock, context.timings.stop_check);
            WatchWake woke = select_watch_event(*batches, queue, timer);
            switch (woke.index()) {
            case 0: {
                const auto& result = std::get<0>(woke);
                if (result) {
                    BatchQueue(context, sender).handle(*result);
                } else {
                    watch->handle_errors(result.error(), sender, report);
                }
                break;
            }
            case 1: push_one(context, std::get<1>(woke), retries); break;
            case 2: stopped = !run.still_running(); break;
            }
        });
        // A turn that keeps failing must not keep a stopped run alive.
        if (!turned) stopped = !run.still_running();
    }

    // Watching stops before the channels go, so no batch is left half-sent.
    watch->stop();
    batches.reset();
    // What this run still owed the service goes to the run that follows it;
    // the next run's scan may have looked at these files before this run's
    // last push changed their rows.
    guarded_turn(report, "watch: ", [&] {
        auto owed = retries.paths();
        while (auto path = queue.try_recv()) owed.push_back(std::move(*path));
        if (!successor || owed.empty()) return;
        if (auto next = successor->copy()) {
            for (auto& path : owed) next->send(std::move(path));
        }
    });
    { PushReceiver discarded = std::move(queue); }
    { PushSender released = std::move(sender); }
}

}  // namespace velnor::sync
