#pragma once
// The look at the whole sync folder that the initial scan makes, and that
// watch-and-push makes where its watch falls short: files that have no row,
// or whose size or whole-second time differ from it, go to the push queue.
#include <filesystem>
#include <functional>
#include <string_view>

#include "src/sync/database.h"
#include "src/sync/state.h"
#include "src/sync/task_turn.h"

namespace velnor::sync {

// Queues every file below `folder` (links not followed, engine files and
// those `skip` names left out) that has no row or whose size or modification
// time differ from its row. Each file's step runs as a guarded turn named
// "{step} {path}: "; a lookup that fails is reported as
// "{step} {path}: sqlite lookup: {error}" and the file is queued.
void queue_unsynced_files(const CellRef<Database>& db, const std::filesystem::path& folder, const PushSender& sender,
                          const TurnReport& report, std::string_view step,
                          const std::function<bool(const std::filesystem::path&)>& skip = {});

}  // namespace velnor::sync
