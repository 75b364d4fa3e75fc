#pragma once
// What tells one state of a local file from another without reading it: the
// file's identity (device, inode), its size and its modification time to the
// nanosecond. Any write, truncation or replacement by another file (an
// editor's save through a rename) changes at least one of them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

struct stat;

namespace velnor::sync {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a status already taken.
FileStamp stamp_of(const struct stat& status);
// Links followed; none when nothing can be queried at the path.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The file open on `fd`; none when it cannot be queried.
std::optional<FileStamp> file_stamp(int fd);
// The same, once a truncation or write under way on the file is done: a
// truncation shows the new size before the new modification time, and a
// stamp taken in between pairs the emptied file with the time of the version
// before it. Moves the file's offset.
std::optional<FileStamp> settled_file_stamp(int fd);

// How much longer a file modified at the stamp's time must stay as it is to
// have stood still for `quiet`, judged as of `seen` (when the stamp was
// taken, or the content read: a later clock would count time in which the
// file may have changed); none when it has, or when the time lies ahead of
// `seen` (which tells nothing of a write under way).
std::optional<std::chrono::milliseconds> quiet_left(const FileStamp& stamp, std::chrono::milliseconds quiet,
                                                    std::chrono::system_clock::time_point seen);

}  // namespace velnor::sync
