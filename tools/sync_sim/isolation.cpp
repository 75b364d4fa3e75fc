/*
 * Sets up the simulation's Linux surroundings: a private mount namespace, optionally inside a user
 * namespace that maps the caller to root, plus an inotify watch limit and small tmpfs disks that
 * can be filled to ENOSPC. An inotify queue overflow is made by a helper process spawned from the
 * same program with --overflow-burst. The helper stops the engine's process with SIGSTOP, makes
 * more inotify events than the queue holds, performs the requested renames while the process is
 * still stopped, and then resumes it.
 */
#include "tools/sync_sim/isolation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace velnor::sim {

namespace fs = std::filesystem;

namespace {

std::string failed(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Makes one write call and returns true only when all of the text went in.
bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Root of its own namespace overrides permission bits; a user does not.
std::expected<void, std::string> give_up_overrides() {
    // Version 3 fills two data structs, one for capabilities 0–31 and one for 32–63. Each
    // capability clears bit cap % 32 in data[cap / 32], in the effective, permitted and
    // inheritable sets alike.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(failed("capget"));
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        const auto bit = ~(1u << (cap % 32));
        data[cap / 32].effective &= bit;
        data[cap / 32].permitted &= bit;
        data[cap / 32].inheritable &= bit;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(failed("capset"));
    return {};
}

}  // namespace

std::expected<void, std::string> enter_namespaces(bool user) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS | (user ? CLONE_NEWUSER : 0)) != 0)
        return std::unexpected(failed(user ? "a user and mount namespace" : "a mount namespace"));
    if (user) {
        // An unprivileged process must deny setgroups before it may write gid_map. Each map makes
        // id 0 inside stand for the caller's effective id outside, one id wide.
        if (!write_whole("/proc/self/setgroups", "deny\n")) return std::unexpected(failed("setgroups"));
        if (!write_whole("/proc/self/uid_map", fmt::format("0 {} 1\n", uid))) return std::unexpected(failed("uid map"));
        if (!write_whole("/proc/self/gid_map", fmt::format("0 {} 1\n", gid))) return std::unexpected(failed("gid map"));
    }
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::unexpected(failed("private mounts"));
    if (user) return give_up_overrides();
    return {};
}

std::expected<void, std::string> set_watch_limit(int watches) {
    if (!write_whole("/proc/sys/user/max_inotify_watches", fmt::format("{}\n", watches)))
        return std::unexpected(failed("max_inotify_watches"));
    return {};
}

std::expected<void, std::string> mount_small_disk(const fs::path& folder, std::size_t bytes) {
    std::error_code error;
    fs::create_directories(folder, error);
    // Writes beyond the size limit fail with ENOSPC, and mode 0700 limits the tmpfs root to its
    // owner.
    const std::string options = fmt::format("size={},mode=0700", bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::unexpected(failed("mount a small tmpfs"));
    return {};
}

// MNT_DETACH unmounts lazily even while files on it are still open; a failure is ignored.
void unmount(const fs::path& folder) { ::umount2(folder.c_str(), MNT_DETACH); }

std::expected<void, std::string> fill_disk(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(failed("open the filler"));
    // Big blocks first, then small ones for what is left.
    static const std::string block(64 * 1024, 'f');
    // Each size is written until write stops returning a positive count. Once 64 KiB blocks fail,
    // 512-byte writes take the space too small for a block. Only ENOSPC at the end counts as
    // success.
    for (std::size_t size : {block.size(), std::size_t{512}}) {
        while (::write(fd, block.data(), size) > 0) {
        }
    }
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) return std::unexpected(fmt::format("fill: {}", std::strerror(error)));
    return {};
}

std::expected<void, std::string> overflow_inotify(const std::string& program, const fs::path& folder,
                                                  const fs::path& flood, const std::vector<Move>& moves) {
    // After the flag come the process id, the folder and the flood folder, then one from/to pair
    // per move, which is the order overflow_burst_main reads.
    std::vector<std::string> args = {program, "--overflow-burst", std::to_string(::getpid()), folder.string(),
                                     flood.string()};
    for (const auto& move : moves) {
        args.push_back(move.from.string());
        args.push_back(move.to.string());
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t helper = -1;
    if (const int spawned = ::posix_spawn(&helper, program.c_str(), nullptr, nullptr, argv.data(), environ); spawned != 0)
        return std::unexpected(fmt::format("spawn the helper: {}", std::strerror(spawned)));
    int status = 0;
    // Retried on EINTR, so a signal to this process does not lose the helper's status.
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // Maps the helper's exit codes 1–6 to reasons; any other code, or death by a signal, reads
    // "died".
    static const char* const why[] = {"", "bad arguments", "no queue length to be read", "the queue is too long to flood",
                                      "the process could not be paused", "a move failed", "the process did not stop"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return std::unexpected(fmt::format("overflow helper: {}", code > 0 && code < 7 ? why[code] : "died"));
}

namespace {

// Every thread of `pid` stopped, within a limit.
bool all_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const fs::path tasks = fmt::format("/proc/{}/task", pid);
    while (std::chrono::steady_clock::now() < deadline) {
        bool stopped = true;
        std::error_code error;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            // The state letter follows the last ')' and a space, because the command name in
            // parentheses may itself hold ')' or spaces; 'T' and 't' are stopped and tracing-stop.
            const auto paren = stat.rfind(')');
            if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
            const char state = stat[paren + 2];
            if (state != 'T' && state != 't') stopped = false;
        }
        // An error listing the tasks counts as not stopped, so the check repeats every 2 ms until
        // 3 s have passed.
        if (!error && stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

int overflow_burst_main(const std::vector<std::string>& args) {
    // Expects the pid, the folder and the flood folder, then from/to pairs, so the count must be
    // odd and at least 3.
    if (args.size() < 3 || args.size() % 2 == 0) return 1;
    const pid_t pid = static_cast<pid_t>(std::stol(args[0]));
    const fs::path folder = args[1], flood = args[2];
    long queue = 0;
    {
        std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
        if (!(in >> queue) || queue <= 0) return 2;
    }
    if (queue > (1L << 20)) return 3;
    if (::kill(pid, SIGSTOP) != 0) return 4;
    // Sends SIGCONT on every return after the stop, the failing ones included.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    if (!all_stopped(pid)) return 6;
    // Alternating between two folders, so that no event repeats the one
    // before it (the kernel merges those).
    struct stat folder_status {}, flood_status {};
    if (::stat(folder.c_str(), &folder_status) != 0 || ::stat(flood.c_str(), &flood_status) != 0) return 5;
    const fs::path* targets[] = {&flood, &folder};
    const mode_t modes[] = {flood_status.st_mode & 07777, folder_status.st_mode & 07777};
    // Makes 2 * queue + 64 changes, alternating between the flood folder and the folder and
    // toggling S_IWGRP on every second visit to each, so no event repeats the one before it. With
    // a queue of 16384 that is 32832 chmods; both modes are restored afterwards.
    for (long i = 0; i < 2 * queue + 64; ++i) {
        const int which = static_cast<int>(i % 2);
        ::chmod(targets[which]->c_str(), (i / 2) % 2 ? modes[which] | S_IWGRP : modes[which]);
    }
    ::chmod(flood.c_str(), modes[0]);
    ::chmod(folder.c_str(), modes[1]);
    int status = 0;
    // A failed rename is reported and sets status 5, but the remaining moves still run.
    for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
        const fs::path to = args[i + 1];
        std::error_code ignored;
        fs::create_directories(to.parent_path(), ignored);
        if (::rename(args[i].c_str(), to.c_str()) != 0) {
            std::fprintf(stderr, "overflow helper: move to %s: %s\n", to.c_str(), std::strerror(errno));
            status = 5;
        }
    }
    return status;
}

}  // namespace velnor::sim
