/*
 * Walks a folder tree depth first through the mutual recursion of Walk::folder and entry_of,
 * visiting each entry before going into it. Shallow folders are read while their DIR stays open,
 * and each entry gets that folder's descriptor for a cheap fstatat. Deeper folders are read whole
 * and closed before their entries are visited, which caps the number of open descriptors. Folders
 * are opened through sys().openat, so a test can make that open fail.
 */
#include "platform/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_calls.h"

namespace velnor::platform {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

int open_folder(const char* path, bool follow) {
    // Only the root is opened with follow set; every deeper folder uses O_NOFOLLOW, so one
    // replaced by a link after listing fails to open instead of being entered.
    return sys().openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), 0);
}

// None when the listing gave no type and the entry is gone by now.
std::optional<WalkType> type_of(const fs::path& path, unsigned char listed) {
    // DT_UNKNOWN, from file systems that leave d_type unset, falls through to lstat; any other
    // listed type, such as a fifo or a device, is other.
    switch (listed) {
    case DT_DIR: return WalkType::folder;
    case DT_LNK: return WalkType::link;
    case DT_REG: return WalkType::file;
    case DT_UNKNOWN: break;
    default: return WalkType::other;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return WalkType::folder;
    if (S_ISLNK(status.st_mode)) return WalkType::link;
    if (S_ISREG(status.st_mode)) return WalkType::file;
    return WalkType::other;
}

struct Listed {
    std::string name;
    unsigned char type;
};

class Walk {
public:
    explicit Walk(const std::function<void(const WalkEntry&)>& visit) : visit_(visit) {}

    void folder(const fs::path& path, int depth, bool follow) {
        const int fd = open_folder(path.c_str(), follow);
        if (fd < 0) return;
        DirPtr dir(::fdopendir(fd));
        // When fdopendir fails the descriptor is still ours to close; on success the DIR owns it.
        if (!dir) {
            ::close(fd);
            return;
        }
        // Depths 0 to 8 stay open while the walk descends; a folder at depth 9 is the tenth one
        // open while it is read, so at most kWalkOpenFolders, 10, are open at once.
        if (depth < kWalkOpenFolders - 1) {
            // Stays open while the walk goes down into its folders.
            while (const dirent* entry = ::readdir(dir.get())) {
                entry_of(path, entry->d_name, entry->d_type, depth, ::dirfd(dir.get()));
            }
            return;
        }
        std::vector<Listed> listed;
        while (const dirent* entry = ::readdir(dir.get())) listed.push_back({entry->d_name, entry->d_type});
        dir.reset();
        // A descriptor of -1 makes WalkEntry::status fall back to lstat on the full path.
        for (const Listed& entry : listed) entry_of(path, entry.name.c_str(), entry.type, depth, -1);
    }

private:
    void entry_of(const fs::path& parent, const char* name, unsigned char listed, int depth, int folder_fd) {
        const std::string_view bare(name);
        // Skipping . and .. keeps the walk from revisiting a folder or climbing out of it.
        if (bare == "." || bare == "..") return;
        const fs::path path = parent / bare;
        const auto type = type_of(path, listed);
        if (!type) return;
        visit_(WalkEntry{path, *type, folder_fd});
        // A folder is visited before it is opened, so one that fails to open is still reported,
        // with nothing below it.
        if (*type == WalkType::folder) folder(path, depth + 1, false);
    }

    const std::function<void(const WalkEntry&)>& visit_;
};

}  // namespace

bool WalkEntry::status(struct ::stat& out) const {
    // The descriptor is only valid during the visit, since the folder may be closed as soon as its
    // listing ends.
    if (folder_fd >= 0) return ::fstatat(folder_fd, path.filename().c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
    return ::lstat(path.c_str(), &out) == 0;
}

void walk_tree(const fs::path& root, const std::function<void(const WalkEntry&)>& visit) {
    // The root starts at depth 0 and is the only folder opened with links followed.
    Walk(visit).folder(root, 0, true);
}

}  // namespace velnor::platform
