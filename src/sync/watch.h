#pragma once
// The two small pieces of the watch-and-push task (the tasks themselves are
// declared in tasks.h).
// - `forward_debounced_events`: the debouncer's handler, on its thread; a
//   batch or a list of watcher errors goes into the batch channel (dropped
//   once the task is gone).
// - where the watch falls short, the task looks at the files itself, as the
//   initial scan does: a folder the watch limit keeps out at each pull
//   interval (watching it is tried again first), the whole folder after a
//   queue overflow and after the watcher died (it is started again at once,
//   and at each pull interval while it cannot be). The limit is reported
//   once with `kWatchLimitMessage`, which stays the last error while it
//   holds and is cleared once every folder is watched again.
// - batches: a created, moved-in or renamed folder queues the files below it
//   too (they get no events of their own); a path queued from such a walk
//   is queued once in that batch.
// - `select_watch_event`: one wait of the task on the batch channel, the push
//   queue and its stop-check timer; the first ready source from a random
//   start wins, a closed channel is passed over.
#include <filesystem>
#include <functional>
#include <string_view>
#include <variant>

#include "platform/debouncer.h"
#include "runtime/channel.h"
#include "runtime/timer.h"
#include "src/sync/state.h"
#include "src/sync/scan.h"
#include "src/sync/task_turn.h"

namespace velnor::sync {

using BatchSender = runtime::Sender<platform::DebounceResult>;
using BatchReceiver = runtime::Receiver<platform::DebounceResult>;

// Index 0 a batch or watcher errors, 1 a queued path, 2 the timer's firing.
using WatchWake = std::variant<platform::DebounceResult, std::filesystem::path, runtime::TimerFired>;

void forward_debounced_events(const BatchSender& batches, platform::DebounceResult result);

WatchWake select_watch_event(BatchReceiver& batches, PushReceiver& queue, runtime::Timer& timer);

// Files that the engine itself keeps in the sync folder: the watcher's
// batches and the initial scan pass over them.
bool is_engine_file(const std::filesystem::path& path);


inline constexpr const char* kWatchLimitMessage =
    "watch: inotify watch limit reached: changes in the folders beyond it are found only at each pull; "
    "raise fs.inotify.max_user_watches (as root: sysctl fs.inotify.max_user_watches=524288, "
    "kept across restarts in a file under /etc/sysctl.d/)";

inline constexpr const char* kDeleteMessage = "Eliminazione locale rilevata (delete remoto da implementare)";

}  // namespace velnor::sync
