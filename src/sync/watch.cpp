// The push side's two tasks: watch-and-push (watcher batches in, one push at
// a time out) and the initial scan (every unrecorded file queued once).
#include <ftw.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <string>
#include <utility>

#include "framework/runtime/select.h"
#include "framework/runtime/sleep.h"
#include "src/sync/display_path.h"
#include "src/sync/events.h"
#include "src/sync/push.h"
#include "src/sync/self_writes.h"
#include "src/sync/tasks.h"
#include "src/sync/transfer_file.h"
#include "src/sync/watch.h"

namespace velnor::sync {

namespace fs = std::filesystem;

namespace {

// At most this many folders open at once during the scan's walk.
constexpr int kScanOpenFolders = 10;

void handle_batch(const SyncContext& context, const platform::DebouncedBatch& batch, const PushSender& sender) {
    for (const auto& event : batch) {
        for (const auto& path : event.paths) {
            // A download's file in the making is neither pushed nor reported removed.
            if (is_transfer_file(path)) continue;
            if (is_recent_self_write(context, path)) continue;
            switch (event.kind) {
            case platform::EventKind::create:
            case platform::EventKind::modify: sender.send(path); break;
            case platform::EventKind::remove: emit_activity(context, "delete", path, kDeleteMessage); break;
            case platform::EventKind::any:
            case platform::EventKind::access:
            case platform::EventKind::other: break;
            }
        }
    }
}

void push_one(const SyncContext& context, const fs::path& path) {
    if (auto pushed = push_file(context, path); !pushed) {
        report_error(context, fmt::format("push {}: {}", display_path(path), pushed.error()));
    }
}

}  // namespace

void forward_debounced_events(const BatchSender& batches, platform::DebounceResult result) {
    if (!result) return;
    batches.send(std::move(*result));
}

WatchWake select_watch_event(BatchReceiver& batches, PushReceiver& queue, runtime::Timer& timer) {
    // The timer never closes, so the wait always ends with one of the three.
    return *runtime::select(batches, queue, timer);
}

void watch_and_push_task(SyncContext context, RunToken run, fs::path folder, PushReceiver queue,
                         PushSender sender) {
    auto [batch_sender, batches] = runtime::make_channel<platform::DebouncedBatch>();
    const platform::DebounceTimings timings{context.timings.debounce_timeout, std::nullopt};
    auto debouncer = platform::Debouncer::create(
        timings, [batch_sender = std::move(batch_sender)](platform::DebounceResult result) {
            forward_debounced_events(batch_sender, std::move(result));
        });
    if (!debouncer) {
        report_error(context, fmt::format("watcher init: {}", debouncer.error()));
        return;
    }
    if (auto watched = (*debouncer)->watch_recursive(folder); !watched) {
        report_error(context, fmt::format("watch: {}", watched.error()));
        return;
    }

    for (bool stopped = false; !stopped;) {
        runtime::Timer timer(context.timings.stop_check);
        WatchWake woke = select_watch_event(batches, queue, timer);
        switch (woke.index()) {
        case 0: handle_batch(context, std::get<0>(woke), sender); break;
        case 1: push_one(context, std::get<1>(woke)); break;
        case 2: stopped = !run.still_running(); break;
        }
    }

    // Watching stops before the channels go, so no batch is left half-sent.
    debouncer->reset();
    { BatchReceiver discarded = std::move(batches); }
    { PushReceiver discarded = std::move(queue); }
    { PushSender released = std::move(sender); }
}

namespace {

struct ScanWalk {
    CellRef<Database> db;
    const PushSender* sender = nullptr;
    // Set when the walk goes through the target of a linked sync folder:
    // reported paths are rewritten to start with the folder as given.
    std::string walked_root;
    std::string given_root;
};

thread_local ScanWalk* current_walk = nullptr;

bool is_recorded(Database& database, const std::string& key) {
    auto statement = database.prepare("SELECT 1 FROM sync_state WHERE local_path = ?1");
    if (!statement) return false;
    if (!statement->bind_text(1, key)) return false;
    auto row = statement->step();
    return row && *row;
}

int visit_scan_entry(const char* entry, const struct stat*, int type, struct FTW*) {
    if (type != FTW_F) return 0;  // folders, links and unreadable entries
    ScanWalk& walk = *current_walk;
    fs::path path(entry);
    if (!walk.walked_root.empty()) {
        std::string_view below(entry + walk.walked_root.size());
        while (below.starts_with('/')) below.remove_prefix(1);
        path = fs::path(walk.given_root) / below;
    }
    const std::string key = display_path(path);
    const bool recorded = walk.db->with_lock([&](Database& database) { return is_recorded(database, key); });
    if (!recorded) walk.sender->send(std::move(path));
    return 0;
}

}  // namespace

void initial_scan_task(CellRef<Database> db, fs::path folder, PushSender sender, Timings timings) {
    runtime::sleep_for(timings.scan_delay);

    ScanWalk walk{std::move(db), &sender, {}, {}};
    fs::path walked = folder;
    // The walk does not follow links, and it drops trailing separators
    // before it looks: a linked sync folder is walked through its target.
    std::string unslashed = folder.string();
    while (unslashed.size() > 1 && unslashed.ends_with('/')) unslashed.pop_back();
    std::error_code ec;
    if (fs::is_symlink(unslashed, ec)) {
        walked = fs::canonical(folder, ec);
        if (ec) walked = folder;
        walk.walked_root = walked.string();
        walk.given_root = folder.string();
    }
    current_walk = &walk;
    ::nftw(walked.c_str(), visit_scan_entry, kScanOpenFolders, FTW_PHYS);
    current_walk = nullptr;
}

}  // namespace velnor::sync
