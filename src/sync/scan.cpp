#include "src/sync/scan.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <string>

#include "base/file_time.h"
#include "platform/tree_walk.h"
#include "src/sync/display_path.h"
#include "src/sync/sync_table.h"
#include "src/sync/tasks.h"
#include "src/sync/watch.h"

namespace velnor::sync {
namespace fs = std::filesystem;

namespace {

// Size and whole seconds as the push and the download record them.
bool matches_row(const platform::WalkEntry& entry, const sync_table::SizeAndTime& row) {
    struct stat status {};
    if (!entry.status(status)) return false;
    const std::int64_t mtime = base::recorded_mtime(status.st_mtim.tv_sec);
    return row.size == static_cast<std::int64_t>(status.st_size) && row.mtime_local == mtime;
}

}  // namespace

void queue_unsynced_files(const CellRef<Database>& db, const fs::path& folder, const PushSender& sender,
                          const TurnReport& report, std::string_view step,
                          const std::function<bool(const fs::path&)>& skip) {
    platform::walk_tree(folder, [&](const platform::WalkEntry& entry) {
        if (entry.type == platform::WalkType::folder || entry.type == platform::WalkType::link) return;
        if (is_engine_file(entry.path) || (skip && skip(entry.path))) return;
        const std::string key = display_path(entry.path);
        guarded_turn(report, fmt::format("{} {}: ", step, key), [&] {
            const auto row =
                db->with_lock([&](Database& database) { return sync_table::lookup_size_and_time(database, key); });
            // Unread, the row cannot say the file is as recorded: the push
            // looks again and is tried again while the lookup fails.
            if (!row && report) report(fmt::format("{} {}: sqlite lookup: {}", step, key, row.error()));
            // A file changed while the engine was not looking; the push
            // sends nothing when only its time changed.
            if (!row || !*row || !matches_row(entry, **row)) sender.send(entry.path);
        });
    });
}

void initial_scan_task(CellRef<Database> db, fs::path folder, PushSender sender, Timings timings, TurnReport report,
                       runtime::ClockRef clock) {
    clock->sleep_for(timings.scan_delay);
    guarded_turn(report, "scan: ", [&] { queue_unsynced_files(db, folder, sender, report, "scan"); });
}

}  // namespace velnor::sync
