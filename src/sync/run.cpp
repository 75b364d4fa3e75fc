/*
 * Stops, checks and waits on one start of the sync. A stop clears the flag in the running cell and
 * notifies its signal. A token tests both the flag and its own generation under the cell's lock,
 * and `pause` waits on that signal. `SyncRun` stops only while its generation is the current one.
 */
#include "src/sync/run.h"

#include <initializer_list>

namespace velnor::sync {

void stop_current_run(RunState& run) {
    run.running = false;
    run.stopped->notify();
}

bool RunToken::still_running() const {
    return running_->with_lock(
        [&](const RunState& run) { return run.running && run.generation == generation_; });
}

bool RunToken::pause(const runtime::Clock& clock, std::chrono::nanoseconds duration) const {
    const auto stopped = running_->with_lock([](const RunState& run) { return run.stopped; });
    // Attached before the time is read, so that no advance of the clock is missed.
    const runtime::ClockAttachment attached(clock, stopped);
    const auto deadline = clock.now() + std::chrono::duration_cast<runtime::Clock::Duration>(duration);
    for (;;) {
        // Taken before the checks, so a stop notified after them changes the generation that the
        // wait was given and ends the wait.
        const auto seen = stopped->generation();
        if (!still_running()) return false;
        if (clock.now() >= deadline) return true;
        stopped->wait(seen, clock.wake_at(deadline));
    }
}

void SyncRun::stop() const {
    with_locks(
        [&](RunState& run, std::optional<PushSender>& slot) {
            // A later start has bumped the generation, so its run and its sender are left alone.
            if (run.generation != run_.generation()) return;
            stop_current_run(run);
            slot.reset();
        },
        *running_, *push_sender_);
}

bool SyncRun::ended() const {
    return tasks_.watch_and_push.ended() && tasks_.periodic_pull.ended() && tasks_.initial_scan.ended();
}

void SyncRun::join() const {
    for (const auto* task : {&tasks_.watch_and_push, &tasks_.periodic_pull, &tasks_.initial_scan}) task->join();
}

bool SyncRun::join_for(std::chrono::nanoseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One deadline covers all three tasks: each task gets the time left over, and the first one
    // still running ends the wait with false.
    for (const auto* task : {&tasks_.watch_and_push, &tasks_.periodic_pull, &tasks_.initial_scan})
        if (!task->join_for(deadline - std::chrono::steady_clock::now())) return false;
    return true;
}

}  // namespace velnor::sync
