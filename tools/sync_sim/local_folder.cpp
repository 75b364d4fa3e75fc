/*
 * Acts on the simulated sync folder through raw system calls. A write either goes in place in two
 * halves, with an optional pause between them, or goes to a hidden file beside the target that is
 * then renamed over it. Moves never replace an existing entry. The read-only switch works one way
 * for root and another for other users. The tree is read back in two forms: as hashed file
 * contents, or as a signature of paths, sizes, times and inodes. The unnamed helpers hold
 * descriptors through Fd and retry calls interrupted by signals.
 */
#include "tools/sync_sim/local_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tools/sync_sim/contents.h"

namespace velnor::sim {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it at scope exit. A negative value, as a failed open returns, is
// held but never closed. Copying is deleted so that no descriptor can be closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Loops because write may take fewer bytes than asked. The accepted bytes are dropped from the
// front and the rest is tried again, and EINTR retries without dropping anything.
std::expected<void, std::string> put_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(std::string(std::strerror(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

std::expected<void, std::string> write_pieces(const fs::path& path, std::string_view bytes,
                                              std::chrono::milliseconds pause) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    // The split rounds down, so 5 bytes go as 2 then 3, and during a pause the file holds only its
    // first half. Empty content writes nothing but still truncates the file.
    const std::size_t half = bytes.size() / 2;
    if (auto put = put_all(fd.get(), bytes.substr(0, half)); !put) return put;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return put_all(fd.get(), bytes.substr(half));
}

std::optional<std::string> read_bytes(const fs::path& path) {
    // With O_NOFOLLOW a symlink fails to open, so it reads as missing.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::expected<void, std::string> write_local(const fs::path& root, const LocalWrite& write, std::string_view bytes,
                                             std::uint64_t save_number) {
    const fs::path path = root / write.path;
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    if (write.method == WriteMethod::in_place) return write_pieces(path, bytes, write.pause);
    // For "docs/a.txt" and save 7 the name is "docs/.a.txt" followed by kSaveMarker and "7". It
    // sits in the same folder, so the rename stays within one file system.
    const fs::path beside =
        path.parent_path() / fmt::format(".{}{}{}", path.filename().string(), kSaveMarker, save_number);
    // Written whole: only an in-place write is meant to be seen half done.
    if (auto written = write_pieces(beside, bytes, std::chrono::milliseconds(0)); !written) return written;
    // errno is kept before unlink can change it, and the beside file is removed so it does not
    // linger in the folder.
    if (::rename(beside.c_str(), path.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(beside.c_str());
        return std::unexpected(fmt::format("rename over {}: {}", write.path, error));
    }
    return {};
}

std::expected<void, std::string> set_read_only(const fs::path& folder, bool read_only) {
    auto by_mode = [&]() -> std::expected<void, std::string> {
        struct stat status {};
        // Lifting by mode only touches a folder whose bits are exactly 0555. A folder that was
        // never made read-only by its bits keeps them.
        if (!read_only && (::stat(folder.c_str(), &status) != 0 || (status.st_mode & 0777) != 0555)) return {};
        if (::chmod(folder.c_str(), read_only ? 0555 : 0755) == 0) return {};
        return std::unexpected(fmt::format("chmod {}: {}", folder.string(), std::strerror(errno)));
    };
    // A process that is not root is bound by the mode bits, so chmod alone does the work.
    if (::geteuid() != 0) return by_mode();
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(fmt::format("open {}: {}", folder.string(), std::strerror(errno)));
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return std::unexpected(fmt::format("flags of {}: {}", folder.string(), std::strerror(errno)));
    // The flags are read first so that only the immutable bit changes.
    flags = read_only ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        // Root of a user namespace of its own may not mark, and has given
        // up overriding permissions: the bits bind it.
        if (errno == EPERM && read_only) return by_mode();
        return std::unexpected(fmt::format("mark {}: {}", folder.string(), std::strerror(errno)));
    }
    // A folder that had to be made read-only by its bits gets them back.
    return read_only ? std::expected<void, std::string>{} : by_mode();
}

RenameOutcome rename_local(const fs::path& root, const std::string& from, const std::string& to) {
    const fs::path source = root / from, target = root / to;
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    // RENAME_NOREPLACE makes the kernel refuse an existing target within the rename itself, so no
    // separate check can race with the engine.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return RenameOutcome::moved;
    if (errno == ENOENT) return RenameOutcome::missing;
    if (errno == EEXIST || errno == ENOTEMPTY) return RenameOutcome::taken;
    return RenameOutcome::failed;
}

std::string content_head(std::string_view bytes) {
    const auto end = bytes.find('\n');
    // Only a first line of at most 24 characters that starts with 's' counts. "s1#23\nbody" gives
    // "#23", while "s1-23\n" gives "" because it has no '#'.
    if (end == std::string_view::npos || end > 24 || !bytes.starts_with('s')) return {};
    const auto head = bytes.substr(0, end);
    const auto hash = head.find('#');
    if (hash == std::string_view::npos) return {};
    return std::string(head.substr(hash));
}

std::vector<LocalFile> read_folder(const fs::path& root) {
    std::vector<LocalFile> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code status_error;
        // is_regular_file follows links, so the is_symlink test is what drops a link to a regular
        // file.
        if (!it->is_regular_file(status_error) || it->is_symlink(status_error)) continue;
        auto bytes = read_bytes(it->path());
        if (!bytes) continue;
        files.push_back({it->path().lexically_relative(root).generic_string(), content_hash(*bytes), bytes->size(),
                         content_head(*bytes)});
    }
    // Sorting by path makes the result independent of directory order.
    std::ranges::sort(files, {}, &LocalFile::path);
    return files;
}

std::string folder_signature(const fs::path& root) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        struct stat status {};
        // lstat records a symlink's own entry rather than its target's. The inode changes when a
        // file is replaced by a rename, even if its size and time stay the same.
        if (::lstat(it->path().c_str(), &status) != 0) continue;
        entries.push_back(fmt::format("{}\t{}\t{}.{}\t{}", it->path().native(), status.st_size, status.st_mtim.tv_sec,
                                      status.st_mtim.tv_nsec, status.st_ino));
    }
    std::ranges::sort(entries);
    std::string signature;
    for (const auto& entry : entries) signature += entry + "\n";
    return signature;
}

}  // namespace velnor::sim
