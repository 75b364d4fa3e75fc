#include "src/sync/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/file_time.h"
#include "src/sync/display_path.h"
#include "src/sync/entry_order.h"
#include "src/sync/events.h"
#include "src/sync/file_digest.h"
#include "src/sync/file_stamp.h"
#include "src/sync/hash.h"
#include "src/sync/log.h"
#include "src/sync/remote.h"
#include "src/sync/self_writes.h"
#include "src/sync/transfer_file.h"

namespace velnor::sync {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

// Moves without replacing: an earlier conflict copy of the same second is
// the user's data too and must not be overwritten.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int error = move_without_replace(from, to); error != 0)
        return std::unexpected("conflict copy: " + os_error_text(error));
    return {};
}

constexpr std::string_view kLinkAtThePath = "a symbolic link stands at the path";

bool is_symbolic_link(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool exists_locally(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A statement on the table that failed, in the download's words.
std::unexpected<std::string> sqlite_failure(const std::string& error) { return std::unexpected("sqlite: " + error); }

// The hash last synced at the path: none for no row or no text hash.
std::expected<std::optional<std::string>, std::string> stored_hash(const SyncContext& context,
                                                                   const std::string& path_text) {
    auto hash = context.db->with_lock([&](Database& db) { return sync_table::lookup_hash(db, path_text); });
    if (!hash) return sqlite_failure(hash.error());
    return *hash;
}

// Whether the path's row names this very entry, as an upload's answer records it.
std::expected<bool, std::string> records_entry(const SyncContext& context, const std::string& path_text,
                                               const ApiFile& entry) {
    auto names = context.db->with_lock([&](Database& db) {
        return sync_table::path_row_names(db, path_text, entry.uid, entry.version, entry.updatedAt);
    });
    if (!names) return sqlite_failure(names.error());
    return *names;
}

// Whether the path's row records an entry at least as new as `entry`: then
// a file that holds the row's content holds a save no older than what the
// entry brings (two uploads of one path within one second list with the same
// age), and the entry must not replace it.
std::expected<bool, std::string> holds_a_save_as_new(const SyncContext& context, const std::string& path_text,
                                                     const ApiFile& entry) {
    auto recorded =
        context.db->with_lock([&](Database& db) { return sync_table::lookup_recorded_entry(db, path_text); });
    if (!recorded) return sqlite_failure(recorded.error());
    if (!*recorded) return false;
    const std::int64_t version = (*recorded)->version_remote;
    if (version < std::numeric_limits<std::int32_t>::min() || version > std::numeric_limits<std::int32_t>::max())
        return false;
    const EntryAge row_age{(*recorded)->updated_at_remote, static_cast<std::int32_t>(version)};
    if (is_newer(EntryAge{entry.updatedAt, entry.version}, row_age)) return false;
    log_record(spdlog::level::info,
               fmt::format("pull {}: the file holds a save as new as {} ({})", path_text, entry.name, entry.uid));
    return true;
}

// What the service's content is to this path, judged when it has arrived.
enum class Origin {
    elsewhere,
    own,        // an upload of this path, or what was last synced
    under_way,  // perhaps an upload of this path still waiting for its answer
};

Origin origin_of(const SyncContext& context, const std::string& path_text, const std::string& content_hash,
                 const std::optional<std::string>& last_synced) {
    return context.unconfirmed_uploads->with_lock([&](UnconfirmedUploads& unconfirmed) {
        auto found = unconfirmed.find(path_text);
        if (found != unconfirmed.end() && found->second.hashes.contains(content_hash)) {
            found->second.hashes.clear();
            // An upload whose row is still owed stays until the push writes it.
            if (found->second.under_way <= 0 && !found->second.kept) unconfirmed.erase(found);
            return Origin::own;
        }
        if (last_synced == content_hash) return Origin::own;
        if (found != unconfirmed.end() && found->second.under_way > 0) return Origin::under_way;
        return Origin::elsewhere;
    });
}

std::expected<void, std::string> make_conflict_copy(const SyncContext& context, const std::filesystem::path& local_path) {
    const auto copy = conflict_copy_path(local_path);
    auto moved = rename_no_replace(local_path, copy);
    if (!moved) return moved;
    emit_activity(context, "conflict", local_path, "Conflitto salvato come " + display_path(copy));
    return {};
}

std::expected<void, std::string> upsert_row(const SyncContext& context, const sync_table::DownloadedRow& row) {
    auto done = context.db->with_lock([&](Database& db) { return sync_table::upsert_downloaded(db, row); });
    if (!done) return sqlite_failure(done.error());
    return {};
}

sync_table::DownloadedRow downloaded_row(const std::string& path_text, const ApiFile& entry, const std::string& hash,
                                         std::int64_t size, std::int64_t mtime) {
    return {.local_path = path_text,
            .remote_uid = entry.uid,
            .hash_sha256 = hash,
            .size = size,
            .mtime_local = mtime,
            .version_remote = entry.version,
            .updated_at_remote = entry.updatedAt};
}

// What the decision step found at the local path: nothing (or nothing left
// after the conflict copy), or a file with this stamp and hash that may be
// overwritten when it is the content last synced or the downloaded content.
struct Judged {
    std::optional<FileStamp> stamp;
    std::string hash;
    bool synced = false;  // the hash is the stored one
};

constexpr int kCommitAttempts = 3;
constexpr int kJudgeAttempts = 3;

// Right before the write: when the file is no longer what was judged, judge
// it again (hash, stored hash) and set it aside when it holds content of its
// own. Afterwards `judged` says what the write may replace.
std::expected<void, std::string> settle_before_write(const SyncContext& context, const std::filesystem::path& local_path,
                                                     const std::string& path_text, const std::string& content_hash,
                                                     Judged& judged) {
    // A file still being written is looked at a few times; what was read last decides.
    for (int look = 0; look < kJudgeAttempts; ++look) {
        const auto now = file_stamp(local_path);
        if (now == judged.stamp) break;
        judged = {};
        if (!now) break;
        auto local = digest_file(local_path);
        if (!local) return std::unexpected(local.error());
        const auto last_synced = stored_hash(context, path_text);
        if (!last_synced) return std::unexpected(last_synced.error());
        judged = {.stamp = local->stamp, .hash = local->hash, .synced = *last_synced == local->hash};
    }
    if (!judged.stamp || judged.synced || judged.hash == content_hash) return {};
    if (auto copied = make_conflict_copy(context, local_path); !copied) return copied;
    judged = {};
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

// What the look at the local file before the fetch found: what the write may
// replace, or that the file holds a save of its own, to be set aside once
// the service has answered.
struct LocalLook {
    Judged judged;
    bool copy_first = false;
};

// None: the local file already holds what the entry says, or a save the
// push owes; nothing is fetched.
std::expected<std::optional<LocalLook>, std::string> look_before_fetch(const SyncContext& context, const ApiFile& entry,
                                                                       const std::filesystem::path& local_path,
                                                                       const std::string& path_text) {
    if (!exists_locally(local_path)) return LocalLook{};
    auto local = digest_file(local_path);
    if (!local) return std::unexpected(local.error());
    const auto stored = stored_hash(context, path_text);
    if (!stored) return std::unexpected(stored.error());
    const std::optional<std::string>& last_synced = *stored;
    if (last_synced == local->hash) {
        auto as_new = holds_a_save_as_new(context, path_text, entry);
        if (!as_new) return std::unexpected(as_new.error());
        if (*as_new) return std::nullopt;
    }
    // After an upload of this path whose answer never came, the service's
    // content may be that upload: judged against the content once it is here.
    const bool maybe_own = context.unconfirmed_uploads->with_lock(
        [&](const UnconfirmedUploads& unconfirmed) { return unconfirmed.contains(path_text); });
    if (last_synced && *last_synced != local->hash && !maybe_own) {
        // An upload that ended after the listing recorded this entry as its
        // own: the local file is a save made since, which the push owes.
        // Read after the uploads under way, which an upload leaves only
        // once its row is written.
        auto recorded = records_entry(context, path_text, entry);
        if (!recorded) return std::unexpected(recorded.error());
        if (*recorded) return std::nullopt;
        return LocalLook{.copy_first = true};
    }
    return LocalLook{.judged = {.stamp = local->stamp, .hash = local->hash, .synced = last_synced == local->hash}};
}

struct Received {
    TransferFile part;
    std::string hash;
    std::int64_t size = 0;
};

// The entry's content in a file of its own beside the path, hashed on the
// way. A local save of its own is set aside only once the service answered.
std::expected<Received, std::string> receive_content(const SyncContext& context, const ApiFile& entry,
                                                     const std::filesystem::path& local_path, bool copy_first) {
    HttpClient client;
    auto download_url = fetch_file_detail(context, client, entry.uid);
    if (!download_url) return std::unexpected(download_url.error());
    if (copy_first) {
        if (auto copied = make_conflict_copy(context, local_path); !copied) return std::unexpected(copied.error());
    }

    // A folder that cannot be made fails the write here, with the cause the
    // open of the file beside the path would meet.
    if (local_path.has_parent_path()) {
        std::error_code made;
        std::filesystem::create_directories(local_path.parent_path(), made);
        if (made) return std::unexpected("write: " + os_error_text(made.value()));
    }

    auto part = TransferFile::create_beside(local_path);
    if (!part) return std::unexpected(part.error());
    Sha256 hasher;
    std::int64_t size = 0;
    auto received = download_content(client, *download_url, [&](std::string_view bytes) {
        hasher.update(bytes);
        size += static_cast<std::int64_t>(bytes.size());
        return part->write(bytes);
    });
    if (!received) return std::unexpected(received.error());
    auto hashed = hasher.finish();
    if (!hashed) return std::unexpected("hash: " + hashed.error());
    return Received{std::move(*part), std::move(*hashed), size};
}

// The received file closed and put at the path; its stamp as written. The
// user may have saved, replaced or removed the file while the content was on
// its way: what stands there is judged again right before each try.
std::expected<FileStamp, std::string> put_in_place(const SyncContext& context, TransferFile& part,
                                                   const std::filesystem::path& local_path,
                                                   const std::string& path_text, const std::string& content_hash,
                                                   Judged judged) {
    if (judged.stamp) part.take_mode_of(local_path);
    auto written = part.close();
    if (!written) return std::unexpected(written.error());

    record_self_write(context, local_path, *written);
    for (int attempt = 0;; ++attempt) {
        if (is_symbolic_link(local_path)) return std::unexpected("write: " + std::string(kLinkAtThePath));
        auto settled = settle_before_write(context, local_path, path_text, content_hash, judged);
        if (!settled) return std::unexpected(settled.error());
        const auto replace = judged.stamp ? Replace::existing : Replace::never;
        // A save that lands after this last look is kept as the conflict copy.
        const auto keep_as = conflict_copy_path(local_path);
        bool kept = false;
        auto committed = part.commit(local_path, replace, judged.stamp, keep_as, &kept);
        if (!committed) return std::unexpected(committed.error());
        if (kept) emit_activity(context, "conflict", local_path, "Conflitto salvato come " + display_path(keep_as));
        if (*committed) return *written;
        // A file appeared at the path after the last look.
        if (attempt == kCommitAttempts) return std::unexpected("write: " + os_error_text(EEXIST));
    }
}

}  // namespace

// Map: look_before_fetch (the local file, judged before anything is asked) ·
// receive_content (detail, content into a file beside the path) · the
// decision once the content is here (an upload under way or coming back) ·
// put_in_place (the last look and the swap) · the row and the activity.
std::expected<void, std::string> download_file(const SyncContext& context, const ApiFile& entry,
                                               const std::filesystem::path& local_path) {
    // A link is the user's: neither followed nor replaced.
    if (is_symbolic_link(local_path)) return std::unexpected(std::string(kLinkAtThePath));
    const std::string path_text = display_path(local_path);
    // The local file is read before anything is asked of the service; it is
    // only moved once the service has answered.
    auto look = look_before_fetch(context, entry, local_path, path_text);
    if (!look) return std::unexpected(look.error());
    if (!*look) return {};
    Judged judged = (*look)->judged;

    auto received = receive_content(context, entry, local_path, (*look)->copy_first);
    if (!received) return std::unexpected(received.error());
    const std::string& content_hash = received->hash;
    // An upload may have recorded its row while the content came.
    const auto stored_now = stored_hash(context, path_text);
    if (!stored_now) return std::unexpected(stored_now.error());
    const std::optional<std::string>& synced_now = *stored_now;
    if (judged.stamp) judged.synced = synced_now == judged.hash;
    // An upload of this path may have recorded a save as new as the entry meanwhile.
    if (judged.synced) {
        auto as_new = holds_a_save_as_new(context, path_text, entry);
        if (!as_new) return std::unexpected(as_new.error());
        if (*as_new) return {};
    }
    const Origin origin = origin_of(context, path_text, content_hash, synced_now);
    // Whether the service kept that upload is known once its answer is in:
    // the next pass takes the entry up again. With no file at the path there
    // is nothing the content could be written over.
    if (origin == Origin::under_way && judged.stamp) {
        log_record(spdlog::level::info, fmt::format("pull {}: an upload of it is under way", path_text));
        return {};
    }
    // The engine's own upload coming back while the local file holds a save
    // of its own made since, which the push still owes the service: nothing
    // is written or set aside; the row says what the service holds. A local
    // file that holds what was last synced takes the content as usual.
    if (origin == Origin::own && judged.stamp && !judged.synced) {
        return upsert_row(context, downloaded_row(path_text, entry, content_hash, received->size, 0));
    }

    auto written = put_in_place(context, received->part, local_path, path_text, content_hash, judged);
    if (!written) return std::unexpected(written.error());
    const auto row =
        downloaded_row(path_text, entry, content_hash, received->size, base::recorded_mtime(written->mtime_sec));
    if (auto recorded = upsert_row(context, row); !recorded) return recorded;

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
    return base::recorded_mtime(status.st_mtim.tv_sec);
}

}  // namespace velnor::sync
