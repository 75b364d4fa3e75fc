#pragma once
// Entry points of the three tasks that `sync_start` spawns, each on a thread
// of its own; each returns when its task ends.
// - `periodic_pull_task`: the first pass after timings.pull_first_wait, then
//   one after each pause of timings.pull_interval, while `run` still runs;
//   a stop cuts the pause short.
// - `watch_and_push_task`: watches `folder`, feeds and drains the push queue,
//   checks `run` after each quiet timings.stop_check. A push that failed
//   under a fault that may pass is queued again after a pause that doubles
//   from timings.push_retry_first up to timings.pull_interval. Where the
//   watch falls short (watch.h) the task looks at the files itself. When the task
//   ends, the paths still waiting for a push (a retry, or a change not yet
//   taken from the queue) go to the queue that `successor` then holds: a
//   quick restart must not drop them.
// - `initial_scan_task`: after `timings.scan_delay`, queues every file under
//   `folder` that has no row or whose size or modification time (whole
//   seconds) differ from its row; what it cannot read it skips. It does not
//   look at the run; a turn that throws, and a row it cannot look up (the
//   file is then queued), go to `report`.
// Every turn of a task runs under `guarded_turn` (task_turn.h): what it
// throws is reported with the step's prefix and the task goes on.
// A task checks its run with `run.still_running()`, never with the bare flag.
// Every timing above is measured on the context's clock (the scan's own).
#include <filesystem>

#include "platform/watcher.h"
#include "src/sync/state.h"
#include "src/sync/task_turn.h"

namespace velnor::sync {

void periodic_pull_task(SyncContext context, RunToken run);

void watch_and_push_task(SyncContext context, RunToken run, std::filesystem::path folder, PushReceiver queue,
                         PushSender sender, CellRef<std::optional<PushSender>> successor = {});

void initial_scan_task(CellRef<Database> db, std::filesystem::path folder, PushSender sender, Timings timings,
                       TurnReport report = {}, runtime::ClockRef clock = runtime::steady_clock());

}  // namespace velnor::sync
