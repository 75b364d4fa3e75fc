#include "src/sync/tasks.h"

namespace velnor::sync {

// Placeholders: the push side is not written yet, so both tasks end at once.
void watch_and_push_task(SyncContext, RunToken, std::filesystem::path, PushReceiver, PushSender) {}

void initial_scan_task(CellRef<Database>, std::filesystem::path, PushSender, Timings) {}

}  // namespace velnor::sync
