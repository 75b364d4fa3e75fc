#pragma once
// One remote file of a pull pass brought into the sync folder.
//
// `download_file` fetches the detail record, sets a local file that holds
// content of its own aside as a conflict copy, writes the content over the
// local path, upserts its row (sync_table.h) and emits "conflict" / "pull"
// activities. A local file is overwritten without a copy only when its hash
// equals the stored one or, with no stored hash, the downloaded content. When
// the move to the conflict copy fails, the local file is not touched at all.
// A lookup of the path's row that fails ends the download with
// "sqlite: {error}" before the file is judged or anything is moved.
// Errors come back as text; reporting them is the caller's job.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "src/sync/records.h"
#include "src/sync/state.h"

namespace velnor::sync {

// `local_path` is the sync folder joined with plain remote names. Of the
// entry it uses `uid`, `version` and `updatedAt`; the detail record only
// gives the download address.
std::expected<void, std::string> download_file(const SyncContext& context, const ApiFile& entry,
                                               const std::filesystem::path& local_path);

// Beside `path`: "{stem} (conflitto {local time %Y%m%d-%H%M%S}){.extension}".
std::filesystem::path conflict_copy_path(const std::filesystem::path& path);
std::filesystem::path conflict_copy_path(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point when);

// Last modification in whole seconds since the epoch, links followed; 0 when
// the metadata cannot be read or the time lies before 1970.
std::int64_t file_mtime_secs(const std::filesystem::path& path);

}  // namespace velnor::sync
