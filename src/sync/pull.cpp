#include "src/sync/tasks.h"

namespace velnor::sync {

// Placeholder: the pull side is not written yet, so the task ends at once.
void periodic_pull_task(SyncContext, RunToken) {}

}  // namespace velnor::sync
