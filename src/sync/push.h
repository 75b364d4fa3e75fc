#pragma once
// One local file of the sync folder brought to the remote drive.
//
// `push_file` does nothing (and succeeds) for a path that is not a regular
// file or lies outside the sync folder, and for a file whose content is the
// one recorded for it. Otherwise it resolves the chain of remote folders
// (`resolve_remote_chain`: a level not known for this pull interval is
// listed, what is missing created), uploads the content
// as a new remote file, upserts the row, stores `last_push_at` and emits the
// "push" activity and the status. Failures come back as one error; nothing is
// recorded then, and reporting is the caller's job. It never retries.
// - Never sent: a symbolic link at the path or at a folder below the sync
//   folder ("not uploaded: a symbolic link is not followed") and a name
//   below the sync folder that is not valid UTF-8 ("not uploaded: the name
//   is not valid UTF-8"). Each is an error (kind `refused`) once per run,
//   then nothing.
// - A refusal (`is_transient_push_error` false) is remembered with the
//   content's hash for the run: the same content is then not sent again and
//   the push succeeds without a request, until the file changes.
// - The service kept the upload but the row could not be written: the next
//   push of the same content writes only the row, from the upload's answer.
// - The path's row cannot be looked up ("sqlite lookup: {error}"): nothing
//   is sent; the push is tried again like any other failure that may pass.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path_components.h"
#include "src/sync/state.h"

namespace velnor::sync {

base::Result<void> push_file(const SyncContext& context, const std::filesystem::path& local_path);

// The same for a file that must have stood still for `quiet` when it is read:
// one whose modification time is more recent is not sent (nothing is
// recorded, no request made), and the answer says how much longer it must
// stay as it is. An answer without a value is push_file's success. A push
// made and recorded whose file changed after its body went out answers
// `quiet` (at least 1 ms): the new content is owed, once it stands still.
base::Result<std::optional<std::chrono::milliseconds>> push_file_when_quiet(
    const SyncContext& context, const std::filesystem::path& local_path, std::chrono::milliseconds quiet);

using base::PathComponent;
using base::path_components;

// UTF-8 text of one component, U+FFFD for bytes that are not; the root is
// written as one backslash.
std::string component_to_string(const PathComponent& component);
std::vector<std::string> path_component_strings(const std::filesystem::path& path);

}  // namespace velnor::sync
