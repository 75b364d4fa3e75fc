#pragma once
// Conditions a seed makes for real, in namespaces of its own process so
// that the host and the other seeds are left as they are:
// - a watch limit below the tree's size: a user namespace, where
//   `fs.inotify.max_user_watches` is this process's alone;
// - a full data disk: the data folder on a small tmpfs in a mount namespace;
// - an inotify queue overflow: the process paused by a helper (this program
//   again, `--overflow-burst`) that floods the queue past its length and
//   makes its changes while the queue drops every event, then lets it go on.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velnor::sim {

// While the process has one thread only. `user`: a user namespace too, where
// the process is root of its own; it then gives up overriding file
// permissions, so that a folder made read-only binds it as it binds a user.
std::expected<void, std::string> enter_namespaces(bool user);

std::expected<void, std::string> set_watch_limit(int watches);

std::expected<void, std::string> mount_small_disk(const std::filesystem::path& folder, std::size_t bytes);
void unmount(const std::filesystem::path& folder);

// Takes every free block of the file system below `filler`'s folder.
std::expected<void, std::string> fill_disk(const std::filesystem::path& filler);

struct Move {
    std::filesystem::path from, to;
};

// Runs the helper on `pid` (this process) and waits for it.
std::expected<void, std::string> overflow_inotify(const std::string& program, const std::filesystem::path& folder,
                                                  const std::filesystem::path& flood, const std::vector<Move>& moves);

// The helper itself: `--overflow-burst PID FOLDER FLOOD [FROM TO]...`; its exit status.
int overflow_burst_main(const std::vector<std::string>& args);

}  // namespace velnor::sim
