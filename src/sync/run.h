#pragma once
// One start of the sync and its tasks.
// - The running cell holds the flag and the generation of the current run;
//   a `RunToken` is one start's view of it, so a task of an earlier start sees
//   its own run stopped even after a later start set the flag again. A task
//   checks its run with `still_running()`, never with the bare flag, and
//   pauses with `pause`, which a stop cuts short.
// - `SyncRun` is the handle of one start's tasks: `stop` ends that run as
//   `sync_stop` ends the current one (a later run is left alone), `join`
//   waits until every task of it has ended and let go of what it held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/spawn.h"
#include "src/sync/cell.h"

namespace velnor::sync {

struct RunState {
    bool running = false;
    // Bumped by every successful start.
    std::uint64_t generation = 0;
    // Notified by every stop, so that pausing tasks notice it at once.
    std::shared_ptr<runtime::Signal> stopped = std::make_shared<runtime::Signal>();
};

// Ends the current run, if any: its tasks see it at their next check.
void stop_current_run(RunState& run);

class RunToken {
public:
    RunToken(CellRef<RunState> running, std::uint64_t generation)
        : running_(std::move(running)), generation_(generation) {}

    // Locks `running` for one read: true while this start has not been stopped.
    bool still_running() const;

    // Waits `duration` on `clock`, or less when this start is stopped
    // meanwhile; then tells whether it still runs.
    bool pause(const runtime::Clock& clock, std::chrono::nanoseconds duration) const;

    std::uint64_t generation() const { return generation_; }

private:
    CellRef<RunState> running_;
    std::uint64_t generation_;
};

using PushSender = runtime::Sender<std::filesystem::path>;
using PushReceiver = runtime::Receiver<std::filesystem::path>;

// The three tasks of a start (tasks.h).
struct RunTasks {
    runtime::TaskHandle watch_and_push;
    runtime::TaskHandle periodic_pull;
    runtime::TaskHandle initial_scan;
};

class SyncRun {
public:
    SyncRun(RunToken run, CellRef<RunState> running, CellRef<std::optional<PushSender>> push_sender, RunTasks tasks)
        : run_(std::move(run)),
          running_(std::move(running)),
          push_sender_(std::move(push_sender)),
          tasks_(std::move(tasks)) {}

    const RunToken& token() const { return run_; }
    const RunTasks& tasks() const { return tasks_; }

    // Stops this run and drops the push queue's sender it left in the slot;
    // nothing when a later start is the current run.
    void stop() const;

    bool ended() const;
    void join() const;
    // False when a task still runs after `limit`.
    bool join_for(std::chrono::nanoseconds limit) const;

private:
    RunToken run_;
    CellRef<RunState> running_;
    CellRef<std::optional<PushSender>> push_sender_;
    RunTasks tasks_;
};

}  // namespace velnor::sync
