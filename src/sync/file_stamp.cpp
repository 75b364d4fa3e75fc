#include "src/sync/file_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velnor::sync {

FileStamp stamp_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return stamp_of(status);
}

std::optional<std::chrono::milliseconds> quiet_left(const FileStamp& stamp, std::chrono::milliseconds quiet,
                                                    std::chrono::system_clock::time_point seen) {
    using namespace std::chrono;
    const system_clock::time_point modified{
        duration_cast<system_clock::duration>(seconds(stamp.mtime_sec) + nanoseconds(stamp.mtime_nsec))};
    const auto age = seen - modified;
    if (age < system_clock::duration::zero() || age >= quiet) return std::nullopt;
    return ceil<milliseconds>(quiet - age);
}

std::optional<FileStamp> file_stamp(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return stamp_of(status);
}

std::optional<FileStamp> settled_file_stamp(int fd) {
    // Asking where a hole lies takes the file's inode lock on ext4, XFS,
    // Btrfs and tmpfs, which a truncation or write holds until its times are
    // set; elsewhere it returns at once, and the stamp is what fstat says.
    ::lseek(fd, 0, SEEK_HOLE);
    return file_stamp(fd);
}

}  // namespace velnor::sync
