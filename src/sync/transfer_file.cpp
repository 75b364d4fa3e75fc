#include "src/sync/transfer_file.h"

#include "src/sync/cell.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace velnor::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".velnor-part-";
constexpr std::size_t kRandomDigits = 16;
constexpr auto kUntouchedFor = std::chrono::hours(1);

std::string os_error_text(int error) { return std::system_category().message(error); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The writer's process id of a transfer file name; none for any other name.
std::optional<pid_t> writer_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc{} || end != name.data() + dash || pid <= 0) return std::nullopt;
    const auto digits = name.substr(dash + 1);
    if (digits.size() != kRandomDigits) return std::nullopt;
    for (char c : digits)
        if (!is_hex_digit(c)) return std::nullopt;
    return pid;
}

std::string random_digits() {
    static constexpr char hex[] = "0123456789abcdef";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t value = random();
    std::string digits;
    for (int shift = 60; shift >= 0; shift -= 4) digits += hex[(value >> shift) & 15];
    return digits;
}

bool process_has_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A transfer file that could not be removed when its download ended, with
// its folder held open.
struct Leftover {
    int dir;
    std::string name;
};

Cell<std::vector<Leftover>>& leftovers() {
    static Cell<std::vector<Leftover>> list{std::vector<Leftover>{}};
    return list;
}

}  // namespace

bool is_transfer_file_name(std::string_view name) { return writer_of(name).has_value(); }

bool is_transfer_file(const fs::path& path) {
    std::string_view text = path.native();
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    const auto slash = text.rfind('/');
    return is_transfer_file_name(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::expected<TransferFile, std::string> TransferFile::create_beside(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The folder is held open: renamed or moved while the content arrives,
    // the file in it can still be found and removed.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected("write: " + os_error_text(errno));
    for (int attempt = 0;; ++attempt) {
        std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-" + random_digits();
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TransferFile(folder / name, dir, std::move(name), fd);
        if (errno != EEXIST || attempt == 8) {
            const int error = errno;
            ::close(dir);
            return std::unexpected("write: " + os_error_text(error));
        }
    }
}

TransferFile::TransferFile(fs::path path, int dir, std::string name, int fd)
    : path_(std::move(path)), dir_(dir), name_(std::move(name)), fd_(fd) {}

TransferFile::TransferFile(TransferFile&& other) noexcept
    : path_(std::move(other.path_)), dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)), committed_(std::exchange(other.committed_, true)) {}

TransferFile::~TransferFile() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ < 0) return;
    if (committed_ || ::unlinkat(dir_, name_.c_str(), 0) == 0 || errno == ENOENT) {
        ::close(dir_);
        return;
    }
    // A folder made read-only meanwhile: removed once it can be.
    leftovers().with_lock([&](std::vector<Leftover>& list) { list.push_back({dir_, std::move(name_)}); });
}

std::expected<void, std::string> TransferFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected("write: " + os_error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

void TransferFile::take_mode_of(const fs::path& like) {
    struct stat status {};
    if (::stat(like.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::fchmod(fd_, status.st_mode & 07777);
}

std::expected<FileStamp, std::string> TransferFile::close() {
    auto stamp = file_stamp(fd_);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected("write: " + os_error_text(errno));
    if (!stamp) return std::unexpected("write: " + os_error_text(errno));
    return *stamp;
}

namespace {
std::function<void(const fs::path&)>& commit_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}
}  // namespace

void set_commit_hook(std::function<void(const fs::path& target)> hook) { commit_hook() = std::move(hook); }

std::expected<bool, std::string> TransferFile::commit(const fs::path& target, Replace replace,
                                                      const std::optional<FileStamp>& judged, const fs::path& keep_as,
                                                      bool* kept) {
    if (kept) *kept = false;
    if (commit_hook()) commit_hook()(target);
    if (replace == Replace::existing) {
        if (::renameat2(dir_, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            // From here the name holds what stood at the target: never removed unseen.
            committed_ = true;
            struct stat status {};
            const bool found = ::fstatat(dir_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (found && S_ISREG(status.st_mode) && judged && stamp_of(status) == *judged) {
                ::unlinkat(dir_, name_.c_str(), 0);
                return true;
            }
            if (!found) return true;
            // Saved after the last look: kept beside the content.
            if (!keep_as.empty() &&
                ::renameat2(dir_, name_.c_str(), AT_FDCWD, keep_as.c_str(), RENAME_NOREPLACE) == 0) {
                if (kept) *kept = true;
                return true;
            }
            const int error = errno;
            // Nowhere to keep it: put it back, so the next pass finds the save.
            // Should that fail too, the save stays under this name, not removed.
            if (::renameat2(dir_, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) committed_ = false;
            return std::unexpected("write: " + os_error_text(keep_as.empty() ? EEXIST : error));
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
            return std::unexpected("write: " + os_error_text(errno));
        // A file system without the exchange, or nothing at the target any more.
        if (::renameat(dir_, name_.c_str(), AT_FDCWD, target.c_str()) != 0)
            return std::unexpected("write: " + os_error_text(errno));
        committed_ = true;
        return true;
    }
    if (::renameat2(dir_, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        committed_ = true;
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected("write: " + os_error_text(errno));
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::linkat(dir_, name_.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected("write: " + os_error_text(errno));
    }
    ::unlinkat(dir_, name_.c_str(), 0);
    committed_ = true;
    return true;
}

void remove_leftover_transfer_files() {
    leftovers().with_lock([](std::vector<Leftover>& list) {
        std::erase_if(list, [](Leftover& leftover) {
            if (::unlinkat(leftover.dir, leftover.name.c_str(), 0) != 0 && errno != ENOENT) return false;
            ::close(leftover.dir);
            return true;
        });
    });
}

void remove_stale_transfer_files(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    const pid_t self = ::getpid();
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto writer = writer_of(entry->d_name);
        if (!writer) continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        const auto touched = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec));
        const bool ended = *writer != self && process_has_ended(*writer);
        if (ended || now - touched > kUntouchedFor) ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace velnor::sync
