#include "src/sync/transfer_file.h"

#include "base/path_components.h"
#include "platform/system_calls.h"
#include "src/sync/cell.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace velnor::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".velnor-part-";

std::string os_error_text(int error) { return std::system_category().message(error); }
std::unexpected<base::Error> write_error(int error) {
    return std::unexpected(base::Error::os(error, "write: " + os_error_text(error)));
}
base::Error link_at_the_path() {
    return base::Error(base::ErrorKind::file_system, "write: a symbolic link stands at the path");
}

// The calls whose answers differ between file systems go through the
// system call table. (Naming an unnamed file is a link too, but every file
// system that has such files takes it.)
using platform::sys;

int open_unnamed(int dir) { return sys().openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

int rename_with(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return sys().renameat2(from_dir, from, to_dir, to, flags);
}

int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return sys().linkat(from_dir, from, to_dir, to, flags);
}

// Answers of a file system that has no such operation at all (FAT: EINVAL
// for rename flags, EPERM for hard links; FUSE: ENOSYS, EOPNOTSUPP).
bool is_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EMLINK;
}

bool exists_unfollowed(int dir, const char* name) {
    struct stat status {};
    return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int move_without_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (rename_with(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!is_unsupported(errno)) return errno;
    // A hard link never replaces either.
    if (link_at(from_dir, from, to_dir, to, 0) == 0) {
        ::unlinkat(from_dir, from, 0);
        return 0;
    }
    if (!is_unsupported(errno)) return errno;
    // Neither: check, then move. A file made at `to` in between is replaced.
    if (exists_unfollowed(to_dir, to)) return EEXIST;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

std::string random_name() {
    static constexpr char hex[] = "0123456789abcdef";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t value = random();
    std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(value >> shift) & 15];
    return name;
}

// The names that transfers of this process hold, and those they gave up
// lately: the watcher's events for a name come after the name is gone (the
// swap's name lives for an instant), and must still read as the engine's.
// The names are random, so no file of a user's bears one.
constexpr auto kNameRemembered = std::chrono::minutes(2);

class TransferNames {
public:
    void insert(const std::string& name) { held_[name] = std::nullopt; }
    void erase(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(held_, [&](const auto& entry) { return entry.second && now - *entry.second > kNameRemembered; });
        if (auto found = held_.find(name); found != held_.end()) found->second = now;
    }
    bool contains(std::string_view name) const {
        const auto found = held_.find(name);
        return found != held_.end() &&
               (!found->second || std::chrono::steady_clock::now() - *found->second <= kNameRemembered);
    }

private:
    std::map<std::string, std::optional<std::chrono::steady_clock::time_point>, std::less<>> held_;
};

Cell<TransferNames>& live_names() {
    static Cell<TransferNames> names{TransferNames{}};
    return names;
}

// Whether `name` in `dir` holds the file `written`: the same file, not
// changed since. A name that holds any other file is someone else's now.
bool holds(int dir, const std::string& name, const FileStamp& written) {
    struct stat status {};
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           stamp_of(status) == written;
}

bool holds_same_file(int dir, const std::string& name, const FileStamp& written) {
    struct stat status {};
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           status.st_dev == written.device && status.st_ino == written.inode;
}

// A transfer file that could not be removed when its download ended, with
// its folder held open.
struct Leftover {
    int dir;
    std::string name;
    FileStamp file;
};

Cell<std::vector<Leftover>>& leftovers() {
    static Cell<std::vector<Leftover>> list{std::vector<Leftover>{}};
    return list;
}

std::function<void(const fs::path&)>& commit_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// Where /proc is not mounted an unnamed file could not be given a name.
bool can_name_unnamed_files() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool is_transfer_file_name(std::string_view name) {
    if (!name.starts_with(kPrefix)) return false;
    return live_names().with_lock([&](const auto& names) { return names.contains(name); });
}

bool is_transfer_file(const fs::path& path) {
    return is_transfer_file_name(base::last_name(path.native()));
}

int move_without_replace(const fs::path& from, const fs::path& to) {
    return move_without_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

void set_commit_hook(std::function<void(const fs::path& target)> hook) { commit_hook() = std::move(hook); }


base::Result<TransferFile> TransferFile::create_beside(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The folder is held open: renamed or moved while the content arrives,
    // the file in it can still be found and removed.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return write_error(errno);
    if (can_name_unnamed_files()) {
        if (const int fd = open_unnamed(dir.get()); fd >= 0) return TransferFile(std::move(dir), {}, base::UniqueFd(fd));
        // Any answer but "not here" (a full disk, no rights) would meet the named file too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return write_error(errno);
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = random_name();
        live_names().with_lock([&](auto& names) { names.insert(name); });
        const int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TransferFile(std::move(dir), std::move(name), base::UniqueFd(fd));
        const int error = errno;
        live_names().with_lock([&](auto& names) { names.erase(name); });
        if (error != EEXIST || attempt == 8) return write_error(error);
    }
}

TransferFile::TransferFile(base::UniqueFd dir, std::string name, base::UniqueFd fd)
    : dir_(std::move(dir)), name_(std::move(name)), fd_(std::move(fd)) {}

TransferFile::TransferFile(TransferFile&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
      written_(other.written_), committed_(std::exchange(other.committed_, true)) {
    other.name_.clear();
}

void TransferFile::release_name() {
    if (name_.empty()) return;
    live_names().with_lock([&](auto& names) { names.erase(name_); });
    name_.clear();
}

TransferFile::~TransferFile() {
    if (!dir_.valid()) return;
    // The file as it was made: its identity is known from its descriptor.
    std::optional<FileStamp> made = written_;
    if (fd_.valid()) {
        if (!made) made = file_stamp(fd_.get());
        fd_.reset();
    }
    if (committed_ || name_.empty()) {
        release_name();
        return;
    }
    // Removed only while the name holds the file this transfer made: a file
    // put there by anyone else is theirs.
    if (!made || !holds_same_file(dir_.get(), name_, *made) || ::unlinkat(dir_.get(), name_.c_str(), 0) == 0 ||
        errno == ENOENT) {
        release_name();
        return;
    }
    // A folder made read-only meanwhile: removed once it can be.
    leftovers().with_lock([&](std::vector<Leftover>& list) { list.push_back({dir_.release(), name_, *made}); });
}

base::Result<void> TransferFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return write_error(errno);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

void TransferFile::take_mode_of(const fs::path& like) {
    struct stat status {};
    if (::stat(like.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::fchmod(fd_.get(), status.st_mode & 07777);
}

base::Result<FileStamp> TransferFile::close() {
    auto stamp = file_stamp(fd_.get());
    if (!stamp) return write_error(errno);
    written_ = stamp;
    // A file with no name lives only as long as its descriptor: it stays
    // open until it has one. The file systems that have such files report
    // write errors at the write, not at the close.
    if (name_.empty()) return *stamp;
    if (!fd_.close()) return write_error(errno);
    return *stamp;
}

bool TransferFile::still_written() const { return written_ && holds(dir_.get(), name_, *written_); }

// A name of its own in the folder, for the one step of the swap.
base::Result<void> TransferFile::give_name() {
    for (int attempt = 0;; ++attempt) {
        std::string name = random_name();
        live_names().with_lock([&](auto& names) { names.insert(name); });
        if (::linkat(AT_FDCWD, fd_link(fd_.get()).c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name_ = std::move(name);
            return {};
        }
        const int error = errno;
        live_names().with_lock([&](auto& names) { names.erase(name); });
        if (error != EEXIST || attempt == 8) return write_error(error);
    }
}

base::Result<bool> TransferFile::commit(const fs::path& target, Replace replace,
                                        const std::optional<FileStamp>& judged, const fs::path& keep_as,
                                        bool* kept) {
    if (kept) *kept = false;
    if (!written_) return write_error(EBADF);
    if (commit_hook()) commit_hook()(target);
    if (!name_.empty() && !still_written()) {
        // Edited, replaced or moved by another program: not what was received.
        return std::unexpected(
            base::Error(base::ErrorKind::file_system, "write: the file being downloaded was changed by another program"));
    }
    if (name_.empty() && replace == Replace::never) {
        // Linked straight to its name: a link never replaces what stands there.
        if (::linkat(AT_FDCWD, fd_link(fd_.get()).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            committed_ = true;
            return true;
        }
        if (errno == EEXIST) return false;
        return write_error(errno);
    }
    if (name_.empty()) {
        TRY(give_name());
    }
    if (replace == Replace::existing) return swap_in(target, judged, keep_as, kept);
    const int moved = move_without_replace_at(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str());
    if (moved == EEXIST) return false;
    if (moved != 0) return write_error(moved);
    committed_ = true;
    release_name();
    return true;
}

base::Result<bool> TransferFile::swap_in(const fs::path& target, const std::optional<FileStamp>& judged,
                                         const fs::path& keep_as, bool* kept) {
    if (rename_with(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            // Nothing at the target any more.
            const int moved = move_without_replace_at(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str());
            if (moved == EEXIST) return false;
            if (moved != 0) return write_error(moved);
            committed_ = true;
            release_name();
            return true;
        }
        if (!is_unsupported(errno)) return write_error(errno);
        return rename_in_place_of(target, judged, keep_as, kept);
    }
    // From here the name holds what stood at the target: never removed unseen.
    committed_ = true;
    struct stat status {};
    const bool found = ::fstatat(dir_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISREG(status.st_mode) && judged && stamp_of(status) == *judged) {
        ::unlinkat(dir_.get(), name_.c_str(), 0);
        release_name();
        return true;
    }
    if (!found) {
        release_name();
        return true;
    }
    if (S_ISLNK(status.st_mode)) {
        // A link made at the path in the last instant is the user's, and stays there.
        if (rename_with(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) committed_ = false;
        else release_name();
        return std::unexpected(link_at_the_path());
    }
    // Saved after the last look: kept beside the content.
    if (!keep_as.empty() && move_without_replace_at(dir_.get(), name_.c_str(), AT_FDCWD, keep_as.c_str()) == 0) {
        if (kept) *kept = true;
        release_name();
        return true;
    }
    const int error = keep_as.empty() ? EEXIST : errno;
    // Nowhere to keep it: put it back, so the next pass finds the save.
    // Should that fail too, the save stays under this name as a file of the
    // user's, never removed.
    if (rename_with(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) committed_ = false;
    else release_name();
    return write_error(error);
}

// A file system that cannot swap two names: the target is looked at right
// before it is replaced, and a file that is no longer what was judged is
// moved aside first.
base::Result<bool> TransferFile::rename_in_place_of(const fs::path& target,
                                                    const std::optional<FileStamp>& judged,
                                                    const fs::path& keep_as, bool* kept) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) return std::unexpected(link_at_the_path());
        const bool as_judged = S_ISREG(status.st_mode) && judged && stamp_of(status) == *judged;
        if (as_judged) {
            if (::renameat(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str()) != 0) return write_error(errno);
            committed_ = true;
            release_name();
            return true;
        }
        if (keep_as.empty()) return write_error(EEXIST);
        if (const int moved = move_without_replace(target, keep_as); moved != 0) return write_error(moved);
        if (kept) *kept = true;
    } else if (errno != ENOENT) {
        return write_error(errno);
    }
    const int moved = move_without_replace_at(dir_.get(), name_.c_str(), AT_FDCWD, target.c_str());
    if (moved == EEXIST) return false;
    if (moved != 0) return write_error(moved);
    committed_ = true;
    release_name();
    return true;
}

void remove_leftover_transfer_files() {
    leftovers().with_lock([](std::vector<Leftover>& list) {
        std::erase_if(list, [](Leftover& leftover) {
            if (holds_same_file(leftover.dir, leftover.name, leftover.file) &&
                ::unlinkat(leftover.dir, leftover.name.c_str(), 0) != 0 && errno != ENOENT)
                return false;
            live_names().with_lock([&](auto& names) { names.erase(leftover.name); });
            ::close(leftover.dir);
            return true;
        });
    });
}

}  // namespace velnor::sync
