#pragma once
// The two small pieces of the watch-and-push task (the tasks themselves are
// declared in tasks.h).
// - `forward_debounced_events`: the debouncer's handler, on its thread; a
//   batch goes into the batch channel (dropped once the task is gone), a list
//   of watcher errors is dropped without a report.
// - batches: a created, moved-in or renamed folder queues the files below it
//   too (they get no events of their own); a path queued from such a walk
//   is queued once in that batch.
// - `select_watch_event`: one wait of the task on the batch channel, the push
//   queue and its stop-check timer; the first ready source from a random
//   start wins, a closed channel is passed over.
#include <filesystem>
#include <variant>

#include "framework/runtime/channel.h"
#include "framework/runtime/timer.h"
#include "platform/debouncer.h"
#include "src/sync/state.h"

namespace velnor::sync {

using BatchSender = runtime::Sender<platform::DebouncedBatch>;
using BatchReceiver = runtime::Receiver<platform::DebouncedBatch>;

// Index 0 a batch, 1 a queued path, 2 the timer's firing.
using WatchWake = std::variant<platform::DebouncedBatch, std::filesystem::path, runtime::TimerFired>;

void forward_debounced_events(const BatchSender& batches, platform::DebounceResult result);

WatchWake select_watch_event(BatchReceiver& batches, PushReceiver& queue, runtime::Timer& timer);

// Files that the engine itself keeps in the sync folder: the watcher's
// batches and the initial scan pass over them.
bool is_engine_file(const std::filesystem::path& path);

inline constexpr const char* kDeleteMessage = "Eliminazione locale rilevata (delete remoto da implementare)";

}  // namespace velnor::sync
