/*
 * Creates the user's private folder or file, or opens one that already exists, and hands the open
 * descriptor to tighten_to_owner. That function checks and changes the object through the
 * descriptor, so the object checked is the object changed.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velnor::platform {

void tighten_to_owner(int fd) {
    struct stat status {};
    // Objects that belong to another user, or whose status cannot be read, are left as they are.
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return;
    // Skips the fchmod when no group or other bits are set. The 07700 mask keeps the owner and
    // special bits: 0755 becomes 0700, and 0664 becomes 0600.
    if ((status.st_mode & 077) == 0) return;
    ::fchmod(fd, status.st_mode & 07700);
}

std::error_code make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) return error;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    // EEXIST means something is already there; a file there makes the O_DIRECTORY open below fail
    // with ENOTDIR.
    if (errno != EEXIST) return {errno, std::system_category()};
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    tighten_to_owner(fd);
    ::close(fd);
    return {};
}

void make_private_file(const std::filesystem::path& file) {
    // Not through a link: what it points at is not ours to change.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    // A failed open, for example a link or a folder in the way, is dropped silently, as the header
    // says.
    if (fd < 0) return;
    tighten_to_owner(fd);
    ::close(fd);
}

}  // namespace velnor::platform
