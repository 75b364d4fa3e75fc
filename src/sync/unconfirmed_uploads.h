#pragma once
// How long the engine remembers an upload whose outcome it does not know
// (`UnconfirmedUploads`, state.h). An entry matters only until a listing made
// after it shows what the service did with the upload; the pull calls these
// once it has acted on a listing, so that entries for paths removed, uploads
// the service never kept, or folders that are gone do not pile up in a long run.
// - `settle_unconfirmed_uploads`: after a listing of the remote folder of
//   `local_folder`, begun at `listed_at`, and the downloads it led to. An
//   entry of a file directly in that folder, made before the listing and with
//   no upload under way, stays only while its local file exists and the
//   listing holds a file of its name that no row records as it is listed
//   (what may still be the upload, for the download to take up).
// - `forget_unchecked_uploads`: after a whole pass begun at `started`: the
//   entries made before it that no listing of the pass looked at.
#include <chrono>
#include <filesystem>
#include <vector>

#include "src/sync/records.h"
#include "src/sync/state.h"

namespace velnor::sync {

void settle_unconfirmed_uploads(const SyncContext& context, const std::filesystem::path& local_folder,
                                const std::vector<ApiFile>& listed, std::chrono::steady_clock::time_point listed_at);

void forget_unchecked_uploads(const SyncContext& context, std::chrono::steady_clock::time_point started);

}  // namespace velnor::sync
