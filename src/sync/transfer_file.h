#pragma once
// The temporary file a download writes before it renames it over the local
// path, so that no reader sees a partly written file and a failed or cut
// write leaves the old file whole.
//
// It lies in the target's folder (a rename never crosses a file system) and
// is named ".velnor-part-{pid}-{16 hex digits}": the watcher, the scan and the
// push know the name and never treat it as a user's file. The owner holds its
// folder open and removes it there unless it was committed, even when the
// folder was renamed meanwhile; one left by a process that ended mid-write is
// removed by `remove_stale_transfer_files`.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/sync/file_stamp.h"

namespace velnor::sync {

bool is_transfer_file_name(std::string_view name);
// Whether the last component of `path` is such a name.
bool is_transfer_file(const std::filesystem::path& path);

enum class Replace { existing, never };

class TransferFile {
public:
    // A new, empty file beside `target`; errors are "write: {}".
    static std::expected<TransferFile, std::string> create_beside(const std::filesystem::path& target);

    TransferFile(TransferFile&& other) noexcept;
    TransferFile& operator=(TransferFile&&) = delete;
    TransferFile(const TransferFile&) = delete;
    ~TransferFile();

    const std::filesystem::path& path() const { return path_; }

    // Errors are "write: {}".
    std::expected<void, std::string> write(std::string_view bytes);
    // Gives the file the permission bits of `like`, when that can be read.
    void take_mode_of(const std::filesystem::path& like);
    // Closes the file (a delayed write error shows here) and gives its stamp,
    // which the rename keeps.
    std::expected<FileStamp, std::string> close();

    // Renames the closed file to `target`. With Replace::never an existing
    // target is left alone and the answer is false. With Replace::existing
    // the two swap places in one step where the file system can, so that a
    // file saved at the target after the caller's last look is never removed
    // unseen: what stood there is removed only when it is still `judged`,
    // else it is moved to `keep_as` and `kept` is set. Errors are "write: {}".
    std::expected<bool, std::string> commit(const std::filesystem::path& target, Replace replace,
                                            const std::optional<FileStamp>& judged = std::nullopt,
                                            const std::filesystem::path& keep_as = {}, bool* kept = nullptr);

private:
    TransferFile(std::filesystem::path path, int dir, std::string name, int fd);
    std::filesystem::path path_;  // as created; the folder may have moved since
    int dir_ = -1;                // the folder it was created in
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
};

// A hook for tests: while set, it runs right before a commit's rename, so a
// test can save a file at the target inside that window.
void set_commit_hook(std::function<void(const std::filesystem::path& target)> hook);

// Removes the transfer files of this process that ended without a commit
// and could not be removed then (their folder was read-only); those that
// still cannot be removed wait for the next call.
void remove_leftover_transfer_files();

// Removes the transfer files directly in `folder` that belong to no running
// transfer: left by a process that has ended, or untouched for an hour.
void remove_stale_transfer_files(const std::filesystem::path& folder);

}  // namespace velnor::sync
