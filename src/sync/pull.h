#pragma once
// One pull pass over a remote folder and the local folder that mirrors it.
//
// `pull_folder` lists the remote folder (none: the account's root), makes a
// local folder for each remote folder and descends into it depth first, and
// hands each remote file that is new, changed since the last download or
// missing locally to `download_file`, one after the other. It never deletes
// or renames anything itself.
// - A name that is not one plain path component is skipped and reported.
// - A name longer than the local folder's file system takes is skipped and
//   reported once, before anything is asked of the service.
// - Of the files of one listing that share a name, only the newest (by
//   `updatedAt`, then `version`; of two of the same age, the one the path's
//   row names) reaches the local path; each other one is logged once. That is
//   an ordinary day's state, not an error.
// - A symbolic link at an entry's local path is the user's: it is not
//   followed, nor replaced, and is reported once.
// - A failed download is reported as "download {name}: {error}" and the pass
//   goes on, also when it throws ({error} is then the exception's text); a
//   failed listing, at any depth, ends the whole pass with that listing's
//   error, unchanged.
// "Once" holds across the passes of one `PullMemory`: what a pass's listings
// no longer show is forgotten at the end of that pass.
// The periodic task around it is `periodic_pull_task` (tasks.h).
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "src/sync/state.h"

namespace velnor::sync {

// What one pull task carries from a pass to the next.
struct PullMemory {
    // uids of same-named files already logged as set aside
    std::set<std::string> reported_shadowed;
    // local paths where a symbolic link was reported
    std::set<std::string> reported_links;
    // local paths of names reported as too long
    std::set<std::string> reported_long_names;
};

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder, PullMemory& memory);
// A pass with a memory of its own.
std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder);

}  // namespace velnor::sync
