#pragma once
// Recursive walk of a folder tree that never gives up part-way.
//
// Depth first, entries in the order the file system lists each folder, a
// folder reported before its contents. Symbolic links are reported, never
// followed; the root itself is followed when it is a link. Paths are built
// from the root as given (a relative root gives relative paths).
//
// What cannot be read is skipped and the walk goes on with the next entry:
// a folder that vanished between being listed and being opened, one that may
// not be opened or read, an entry whose type cannot be had. A folder that
// cannot be opened has already been reported as a folder; nothing below it
// is. A root that cannot be opened gives an empty walk.
//
// At most `kWalkOpenFolders` folders are open at once: a folder deeper than
// that is read whole and closed before its contents are visited.
#include <filesystem>
#include <functional>

struct stat;

namespace velnor::platform {

enum class WalkType { folder, link, file, other };

struct WalkEntry {
    std::filesystem::path path;
    WalkType type;  // as listed, links not followed

    bool operator==(const WalkEntry& other) const { return path == other.path && type == other.type; }

    // The entry's status, links not followed: through its folder's open
    // descriptor when there is one (cheaper than resolving the whole path).
    // False when it cannot be had.
    bool status(struct ::stat& out) const;

    int folder_fd = -1;  // open only during the visit, or -1
};

inline constexpr int kWalkOpenFolders = 10;

void walk_tree(const std::filesystem::path& root, const std::function<void(const WalkEntry&)>& visit);

}  // namespace velnor::platform
