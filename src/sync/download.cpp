#include "src/sync/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "framework/runtime/blocking_pool.h"
#include "src/sync/display_path.h"
#include "src/sync/events.h"
#include "src/sync/hash.h"
#include "src/sync/remote.h"
#include "src/sync/self_writes.h"

namespace velnor::sync {
namespace {

constexpr std::string_view kStoredHash = "SELECT hash_sha256 FROM sync_state WHERE local_path = ?1";

constexpr std::string_view kUpsert =
    "INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
    "updated_at_remote, kind)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'file')\n"
    "                 ON CONFLICT(local_path) DO UPDATE SET remote_uid=excluded.remote_uid, "
    "hash_sha256=excluded.hash_sha256, size=excluded.size, mtime_local=excluded.mtime_local, "
    "version_remote=excluded.version_remote, updated_at_remote=excluded.updated_at_remote";

std::string os_error_text(int error) { return std::system_category().message(error); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failed close (a delayed write error) is seen.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected("read: " + os_error_text(errno));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected("read: " + os_error_text(errno));
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::unexpected("write: " + os_error_text(errno));
    while (!content.empty()) {
        const ssize_t put = ::write(file.get(), content.data(), content.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected("write: " + os_error_text(errno));
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    if (file.close() != 0) return std::unexpected("write: " + os_error_text(errno));
    return {};
}

// Moves without replacing: an earlier conflict copy of the same second is
// the user's data too and must not be overwritten.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected("conflict copy: " + os_error_text(errno));
    // A file system without RENAME_NOREPLACE: check, then move.
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0) return std::unexpected("conflict copy: " + os_error_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected("conflict copy: " + os_error_text(errno));
    return {};
}

bool exists_locally(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// None for no row, a NULL or non-text value, and a statement that fails.
std::optional<std::string> stored_hash(Database& db, const std::string& path_text) {
    auto statement = db.prepare(kStoredHash);
    if (!statement || !statement->bind_text(1, path_text)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto hash = statement->column_optional_text(0);
    if (!hash) return std::nullopt;
    return *hash;
}

std::expected<void, std::string> make_conflict_copy(const SyncContext& context, const std::filesystem::path& local_path) {
    const auto copy = conflict_copy_path(local_path);
    auto moved = runtime::spawn_blocking([&] { return rename_no_replace(local_path, copy); }).get();
    if (!moved) return moved;
    emit_activity(context, "conflict", local_path, "Conflitto salvato come " + display_path(copy));
    return {};
}

struct DownloadedRow {
    const std::string& local_path;
    const ApiFile& entry;
    const std::string& hash;
    std::int64_t size;
    std::int64_t mtime;
};

std::expected<void, std::string> upsert_row(Database& db, const DownloadedRow& row) {
    auto statement = db.prepare(kUpsert);
    if (!statement) return std::unexpected("sqlite: " + statement.error());
    for (auto bound : {statement->bind_text(1, row.local_path), statement->bind_text(2, row.entry.uid),
                       statement->bind_text(3, row.hash), statement->bind_int64(4, row.size),
                       statement->bind_int64(5, row.mtime), statement->bind_int64(6, row.entry.version),
                       statement->bind_text(7, row.entry.updatedAt)}) {
        if (!bound) return std::unexpected("sqlite: " + bound.error());
    }
    if (auto stepped = statement->step(); !stepped) return std::unexpected("sqlite: " + stepped.error());
    return {};
}

std::string local_time_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, length);
}

}  // namespace

std::expected<void, std::string> download_file(const SyncContext& context, const ApiFile& entry,
                                               const std::filesystem::path& local_path) {
    HttpClient client;
    auto download_url = fetch_file_detail(context, client, entry.uid);
    if (!download_url) return std::unexpected(download_url.error());

    const std::string path_text = display_path(local_path);
    std::optional<std::string> local_hash;
    bool compare_with_content = false;
    if (exists_locally(local_path)) {
        auto local = runtime::spawn_blocking([&] { return read_whole_file(local_path); }).get();
        if (!local) return std::unexpected(local.error());
        auto hashed = sha256_hex(*local);
        if (!hashed) return std::unexpected("hash: " + hashed.error());
        local_hash = std::move(*hashed);
        const auto last_synced = context.db->with_lock([&](Database& db) { return stored_hash(db, path_text); });
        if (!last_synced) {
            compare_with_content = true;
        } else if (*last_synced != *local_hash) {
            if (auto copied = make_conflict_copy(context, local_path); !copied) return copied;
        }
    }

    auto content = download_content(client, *download_url);
    if (!content) return std::unexpected(content.error());
    auto hashed = sha256_hex(*content);
    if (!hashed) return std::unexpected("hash: " + hashed.error());
    const std::string content_hash = std::move(*hashed);

    if (compare_with_content && content_hash != *local_hash) {
        if (auto copied = make_conflict_copy(context, local_path); !copied) return copied;
    }

    runtime::spawn_blocking([&] {
        std::error_code ignored;
        std::filesystem::create_directories(local_path.parent_path(), ignored);
    }).get();

    record_self_write(context, local_path);

    auto written = runtime::spawn_blocking([&] { return write_whole_file(local_path, *content); }).get();
    if (!written) return written;

    const DownloadedRow row{path_text, entry, content_hash, static_cast<std::int64_t>(content->size()),
                            file_mtime_secs(local_path)};
    auto recorded = context.db->with_lock([&](Database& db) { return upsert_row(db, row); });
    if (!recorded) return recorded;

    emit_activity(context, "pull", local_path, fmt::format("Scaricato v{} ({} byte)", entry.version, row.size));
    return {};
}

std::filesystem::path conflict_copy_path(const std::filesystem::path& path) {
    return conflict_copy_path(path, std::chrono::system_clock::now());
}

std::filesystem::path conflict_copy_path(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point when) {
    const std::string name = path.has_filename() && path.filename() != ".." && path.filename() != "."
                                 ? path.filename().native()
                                 : std::string{};
    std::string_view stem = name;
    std::string extension;
    // A leading dot (".env") starts the name, not an extension.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = std::string_view(name).substr(0, dot);
        extension = "." + name.substr(dot + 1);
    }
    const auto copy_name = display_text(stem) + " (conflitto " + local_time_text(when) + ")" +
                           display_text(extension);
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return folder / copy_name;
}

std::int64_t file_mtime_secs(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

}  // namespace velnor::sync
