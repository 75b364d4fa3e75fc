#pragma once
// The file a download writes before it takes the local path's name, so that
// no reader sees a partly written file and a failed or cut write leaves the
// old file whole.
//
// Where the file system allows (O_TMPFILE), the file has no name while the
// content arrives: no other program can see, edit or move it, and a process
// that ends mid-write leaves nothing behind. It gets a name only at the
// commit: the target's own name when nothing stands there, or, to swap places
// with the file there, a name of its own for that one step.
// Elsewhere (FAT, exFAT, network file systems) it is a named file
// ".velnor-part-{pid}-{16 hex digits}" beside the target, which is swapped in
// only while it still is the file that was written.
//
// Either way it lies in the target's folder (a rename never crosses a file
// system), the owner holds that folder open, and a name it gave is removed
// only while it still holds the very file the transfer made. Only the names
// this process's transfers hold (and held in the last two minutes, for the
// watcher's late events) are the engine's: a file of such a name in any
// other state is a user's file like any other.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "src/sync/file_stamp.h"

namespace velnor::sync {

// Whether the name is held by a transfer of this process, or was a moment ago.
bool is_transfer_file_name(std::string_view name);
// Whether the last component of `path` is such a name.
bool is_transfer_file(const std::filesystem::path& path);

enum class Replace { existing, never };

class TransferFile {
public:
    // A new, empty file for `target`'s folder; errors are "write: {}".
    static base::Result<TransferFile> create_beside(const std::filesystem::path& target);

    TransferFile(TransferFile&& other) noexcept;
    TransferFile& operator=(TransferFile&&) = delete;
    TransferFile(const TransferFile&) = delete;
    ~TransferFile();

    // False while the file has no name in the folder.
    bool is_named() const { return !name_.empty(); }
    // Its name in the folder it was made in; empty while it has none.
    const std::string& name() const { return name_; }

    // Errors are "write: {}".
    base::Result<void> write(std::string_view bytes);
    // Gives the file the permission bits of `like`, when that can be read.
    void take_mode_of(const std::filesystem::path& like);
    // Ends the writing (a delayed write error shows here) and gives the
    // file's stamp, which the commit keeps.
    base::Result<FileStamp> close();

    // Gives the closed file the name `target`. With Replace::never an existing
    // target is left alone and the answer is false. With Replace::existing
    // the two swap places in one step where the file system can, so that a
    // file saved at the target after the caller's last look is never removed
    // unseen: what stood there is removed only when it is still `judged`,
    // else it is moved to `keep_as` and `kept` is set; where it cannot swap,
    // the target is checked against `judged` right before the rename.
    // Errors are "write: {}".
    base::Result<bool> commit(const std::filesystem::path& target, Replace replace,
                              const std::optional<FileStamp>& judged = std::nullopt,
                              const std::filesystem::path& keep_as = {}, bool* kept = nullptr);

private:
    TransferFile(base::UniqueFd dir, std::string name, base::UniqueFd fd);
    base::Result<void> give_name();
    base::Result<bool> swap_in(const std::filesystem::path& target,
                               const std::optional<FileStamp>& judged,
                               const std::filesystem::path& keep_as, bool* kept);
    base::Result<bool> rename_in_place_of(const std::filesystem::path& target,
                                          const std::optional<FileStamp>& judged,
                                          const std::filesystem::path& keep_as, bool* kept);
    bool still_written() const;
    void release_name();

    base::UniqueFd dir_;  // the folder it was made in, held open
    std::string name_;  // empty while it has none
    base::UniqueFd fd_;   // open until the commit when it has no name
    std::optional<FileStamp> written_;
    bool committed_ = false;
};

// Moves `from` to `to` unless something stands at `to`, where the file
// system has no such move too (a check, then the move). 0, or the error
// number (EEXIST: `to` is taken).
int move_without_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A hook for tests: while set, it runs as a commit begins, right before its
// last looks and its rename, so a test can save a file at the target (or
// touch a named transfer file) inside that window.
void set_commit_hook(std::function<void(const std::filesystem::path& target)> hook);

// Removes the transfer files of this process that ended without a commit
// and could not be removed then (their folder was read-only), each only while
// its name still holds that file; those that still cannot be removed wait for
// the next call.
void remove_leftover_transfer_files();

}  // namespace velnor::sync
