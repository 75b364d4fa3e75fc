#include "src/sync/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <utility>

#include "base/file_time.h"
#include "base/path_components.h"
#include "base/unique_fd.h"
#include "src/sync/display_path.h"
#include "src/sync/download.h"
#include "src/sync/events.h"
#include "src/sync/file_digest.h"
#include "src/sync/file_stamp.h"
#include "src/sync/hash.h"
#include "src/sync/log.h"
#include "src/sync/push_retry.h"
#include "src/sync/remote.h"
#include "src/sync/transfer_file.h"

namespace velnor::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChangedWhileSent = "read: the file changed while it was sent";
constexpr std::string_view kLinkNotFollowed = "not uploaded: a symbolic link is not followed";
constexpr std::string_view kNameNotUtf8 = "not uploaded: the name is not valid UTF-8";

using base::Error;
using base::ErrorKind;

Error changed_while_sent() { return Error(ErrorKind::file_system, std::string(kChangedWhileSent)); }

Error upsert_error(const std::string& cause) {
    return Error(ErrorKind::database, fmt::format("sqlite upsert: {}", cause));
}

enum class PathKind { missing, file, link, other };

// What stands at the path below `folder`, links not followed: a link at the
// path or at any folder between it and the sync folder makes it a link (the
// sync folder itself may be one).
PathKind path_kind(const std::string& folder, const std::vector<PathComponent>& relative) {
    std::string at = folder;
    for (std::size_t i = 0; i < relative.size(); ++i) {
        if (!at.ends_with('/')) at += '/';
        at += relative[i].bytes;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return PathKind::missing;
        if (S_ISLNK(info.st_mode)) return PathKind::link;
        if (i + 1 == relative.size()) return S_ISREG(info.st_mode) ? PathKind::file : PathKind::other;
        if (!S_ISDIR(info.st_mode)) return PathKind::missing;
    }
    return PathKind::other;
}

bool is_utf8(std::string_view bytes) { return display_text(bytes) == bytes; }

// The path below `folder`, whole components compared; none when it is not below.
std::optional<std::vector<PathComponent>> relative_components(std::string_view path, std::string_view folder) {
    auto components = path_components(path);
    const auto prefix = path_components(folder);
    if (prefix.size() > components.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i].kind != components[i].kind || prefix[i].bytes != components[i].bytes) return std::nullopt;
    }
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    return components;
}

// The task's own thread reads the file: it has nothing else to do meanwhile.
// What the read throws (no memory) fails this push, not the whole turn.
base::Result<FileDigest> digest_for_push(const fs::path& path) {
    try {
        return digest_file(path, Links::not_followed);
    } catch (...) {
        return std::unexpected(Error(ErrorKind::file_system, "read: background task failed"));
    }
}

// What the upload reads from the file as it goes out: exactly the `size`
// bytes that were hashed, hashed again on the way. The last piece goes out
// only once the file is seen as it was when hashed: a write that began during
// the send would leave the service with a mix of two versions, no version the
// user ever had, so the body is cut short instead and the service keeps nothing.
class SentContent {
public:
    SentContent(const fs::path& path, const FileDigest& expected)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)),
          open_error_(errno),
          expected_(expected),
          left_(expected.size) {
        // Nothing to read, nothing to mix: what goes out is what was hashed.
        if (left_ == 0) hash_ = expected.hash;
    }

    base::Result<void> opened() const {
        if (fd_.get() < 0) return std::unexpected(Error::os(open_error_, "read: " + std::string(std::strerror(open_error_))));
        return {};
    }

    std::optional<FileStamp> stamp() const { return file_stamp(fd_.get()); }

    base::Result<std::size_t> next(std::span<char> buffer) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(Error::os(errno, "read: " + std::string(std::strerror(errno))));
            if (got == 0) return std::unexpected(Error(ErrorKind::file_system, "read: the file became shorter while it was sent"));
            hasher_.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            left_ -= static_cast<std::uint64_t>(got);
            if (left_ == 0) {
                auto hash = hasher_.finish();
                if (!hash) return std::unexpected("hash: " + hash.error());
                if (*hash != expected_.hash || settled_file_stamp(fd_.get()) != expected_.stamp)
                    return std::unexpected(changed_while_sent());
                hash_ = std::move(*hash);
            }
            return static_cast<std::size_t>(got);
        }
    }

    // The hash of what was sent, once all of it was.
    base::Result<std::string> hash() const {
        if (!hash_) return std::unexpected(Error(ErrorKind::file_system, "read: the file was not sent whole"));
        return *hash_;
    }

private:
    base::UniqueFd fd_;
    int open_error_;
    const FileDigest& expected_;
    std::uint64_t left_;
    Sha256 hasher_;
    std::optional<std::string> hash_;
};

// Marks an upload of one path as under way for as long as it lives, so that a
// pull listing the service meanwhile does not take the upload for a change
// made elsewhere; what became of the upload is told in the step that ends it.
class UploadUnderWay {
public:
    UploadUnderWay(CellRef<UnconfirmedUploads> cell, std::string key) : cell_(std::move(cell)), key_(std::move(key)) {
        cell_->with_lock([&](UnconfirmedUploads& all) { ++all[key_].under_way; });
    }
    UploadUnderWay(const UploadUnderWay&) = delete;
    UploadUnderWay& operator=(const UploadUnderWay&) = delete;
    ~UploadUnderWay() {
        finish([](UnconfirmedUpload&) {});
    }

    // Sent whole without an answer: the service may hold content of this hash.
    void unconfirmed(const std::string& hash) {
        finish([&](UnconfirmedUpload& upload) {
            upload.hashes.insert(hash);
            upload.since = std::chrono::steady_clock::now();
        });
    }
    // Kept by the service, but its row not written: only the row is owed.
    void kept(KeptUpload answered) {
        finish([&](UnconfirmedUpload& upload) {
            upload.hashes.insert(answered.hash);
            upload.kept = std::move(answered);
            upload.since = std::chrono::steady_clock::now();
        });
    }
    // The row now says what the service holds.
    void confirmed() {
        finish([](UnconfirmedUpload& upload) {
            upload.hashes.clear();
            upload.kept.reset();
        });
    }

private:
    template <class F>
    void finish(F&& change) {
        if (std::exchange(finished_, true)) return;
        cell_->with_lock([&](UnconfirmedUploads& all) {
            auto& upload = all[key_];
            change(upload);
            --upload.under_way;
            if (upload.under_way <= 0 && upload.hashes.empty() && !upload.kept) all.erase(key_);
        });
    }

    CellRef<UnconfirmedUploads> cell_;
    std::string key_;
    bool finished_ = false;
};

// The upload of this content that the service kept and no row records yet.
std::optional<KeptUpload> kept_upload(const SyncContext& context, const std::string& key, const std::string& hash) {
    return context.unconfirmed_uploads->with_lock([&](const UnconfirmedUploads& all) -> std::optional<KeptUpload> {
        const auto found = all.find(key);
        if (found == all.end() || !found->second.kept || found->second.kept->hash != hash) return std::nullopt;
        return found->second.kept;
    });
}

// The row records this content: nothing about an earlier upload of it is owed.
void forget_kept_upload(const SyncContext& context, const std::string& key, const std::string& hash) {
    context.unconfirmed_uploads->with_lock([&](UnconfirmedUploads& all) {
        const auto found = all.find(key);
        if (found == all.end() || !found->second.kept || found->second.kept->hash != hash) return;
        found->second.kept.reset();
        found->second.hashes.erase(hash);
        if (found->second.under_way <= 0 && found->second.hashes.empty()) all.erase(found);
    });
}

// What a push of a path was refused for in this run; see state.h.
constexpr std::string_view kRefusedLink = "link";
constexpr std::string_view kRefusedName = "name";

std::uint64_t run_generation(const SyncContext& context) {
    return context.running->with_lock([](const RunState& run) { return run.generation; });
}

bool was_refused(const SyncContext& context, const std::string& key, std::string_view what) {
    const std::uint64_t generation = run_generation(context);
    return context.push_refusals->with_lock([&](const PushRefusals& all) {
        const auto found = all.find(key);
        return found != all.end() && found->second.generation == generation && found->second.what == what;
    });
}

void remember_refusal(const SyncContext& context, const std::string& key, std::string what) {
    const std::uint64_t generation = run_generation(context);
    context.push_refusals->with_lock([&](PushRefusals& all) {
        // What an earlier run refused is tried again in this one.
        std::erase_if(all, [&](const auto& item) { return item.second.generation != generation; });
        all[key] = PushRefusal{std::move(what), generation};
    });
}

void forget_refusal(const SyncContext& context, const std::string& key) {
    context.push_refusals->with_lock([&](PushRefusals& all) { all.erase(key); });
}

// The path is gone: what the push side remembered of it goes too, but an
// upload under way, which tells its own outcome.
void forget_path(const SyncContext& context, const std::string& key) {
    forget_refusal(context, key);
    context.unconfirmed_uploads->with_lock([&](UnconfirmedUploads& all) {
        const auto found = all.find(key);
        if (found != all.end() && found->second.under_way <= 0) all.erase(found);
    });
}

// Once per run for a path that is never sent: the first time an error to
// report, afterwards nothing.
base::Result<std::optional<std::chrono::milliseconds>> refuse_once(const SyncContext& context, const std::string& key,
                                                                   std::string_view what, std::string_view error) {
    if (was_refused(context, key, what)) return std::optional<std::chrono::milliseconds>{};
    remember_refusal(context, key, std::string(what));
    return std::unexpected(Error(ErrorKind::refused, std::string(error)));
}

std::expected<void, std::string> upsert_row(Database& database, const std::string& key, const CreatedEntry& uploaded,
                                            const std::string& hash, std::uint64_t size, std::int64_t mtime) {
    return sync_table::upsert_uploaded(
        database, {.local_path = key,
                   .remote_uid = uploaded.uid,
                   .hash_sha256 = hash,
                   .size = static_cast<std::int64_t>(size),
                   .mtime_local = mtime,
                   .version_remote = uploaded.version,
                   .updated_at_remote = uploaded.updated_at});
}

std::optional<std::string> extension_of(const fs::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() < 2) return std::nullopt;
    return extension.substr(1);
}

}  // namespace

std::string component_to_string(const PathComponent& component) {
    switch (component.kind) {
    case PathComponent::Kind::root: return "\\";
    case PathComponent::Kind::current: return ".";
    case PathComponent::Kind::parent: return "..";
    case PathComponent::Kind::name: break;
    }
    return display_text(component.bytes);
}

std::vector<std::string> path_component_strings(const fs::path& path) {
    std::vector<std::string> texts;
    for (const auto& component : path_components(path.native())) texts.push_back(component_to_string(component));
    return texts;
}

base::Result<void> push_file(const SyncContext& context, const fs::path& local_path) {
    TRY(push_file_when_quiet(context, local_path, std::chrono::milliseconds::zero()));
    return {};
}

namespace {

using Quiet = std::optional<std::chrono::milliseconds>;

// A file below the sync folder that the push may send: the path's key and its
// components below the folder.
struct PushTarget {
    std::string key;
    std::vector<PathComponent> relative;
};

// None when there is nothing to send (an engine file, outside the folder,
// gone, not a regular file); a link, or a name that is not UTF-8, is an
// error once per run and none afterwards.
base::Result<std::optional<PushTarget>> push_target(const SyncContext& context, const fs::path& local_path) {
    // A download's file in the making is never the user's.
    if (is_transfer_file(local_path)) return std::nullopt;

    const std::string folder = context.settings->with_lock([](const SyncSettings& settings) { return settings.folder; });
    auto relative = relative_components(local_path.native(), folder);
    if (!relative) return std::nullopt;

    std::string key = display_path(local_path);
    switch (path_kind(folder, *relative)) {
    case PathKind::missing: forget_path(context, key); return std::nullopt;
    case PathKind::other: return std::nullopt;
    // Followed, a link would bring content from outside the folder, or the
    // same file twice; a download would then bring its copy back as a new file.
    case PathKind::link: TRY(refuse_once(context, key, kRefusedLink, kLinkNotFollowed)); return std::nullopt;
    case PathKind::file: break;
    }
    // The service's name would carry U+FFFD, and the pull would bring it
    // back as a second file beside this one.
    for (const auto& component : *relative) {
        if (!is_utf8(component.bytes)) {
            TRY(refuse_once(context, key, kRefusedName, kNameNotUtf8));
            return std::nullopt;
        }
    }
    return PushTarget{std::move(key), std::move(*relative)};
}

void note_pushed(const SyncContext& context, const std::string& key, const fs::path& local_path, std::uint64_t size) {
    forget_refusal(context, key);
    context.last_push_at->store(rfc3339_now());
    emit_activity(context, "push", local_path, fmt::format("Caricato ({} byte)", size));
    emit_status(context);
}

// Sends the content that was read under the target's name, in its remote
// folder, and records the row of what the service now holds.
base::Result<Quiet> upload_content(const SyncContext& context, const fs::path& local_path, PushTarget target,
                                   const FileDigest& digest, const std::optional<sync_table::UidAndHash>& stored,
                                   std::chrono::milliseconds quiet) {
    const std::string& key = target.key;
    const std::uint64_t size = digest.size;
    const std::int64_t mtime = base::recorded_mtime(digest.stamp.mtime_sec);
    if (stored) {
        log_record(spdlog::level::info, fmt::format("push (mod) {} uid={} prevhash={}", key, stored->remote_uid,
                                                    stored->hash_sha256));
    }
    // A refusal is not tried again for the same content in this run.
    const auto refused = [&](Error error) -> base::Result<Quiet> {
        if (!is_transient_push_error(error)) remember_refusal(context, key, digest.hash);
        return std::unexpected(std::move(error));
    };

    auto& relative = target.relative;
    std::vector<std::string> folder_names;
    std::string file_name;
    if (!relative.empty()) {
        file_name = component_to_string(relative.back());
        relative.pop_back();
        for (const auto& component : relative) folder_names.push_back(component_to_string(component));
    }

    auto parent = resolve_remote_chain(context, folder_names);
    if (!parent) return refused(std::move(parent.error()));

    // The file opened for sending must be the one hashed: one replaced or
    // rewritten since would send the start of another version cut to the old
    // length. Such a push is an error (tried again later) that sends nothing.
    SentContent sent(local_path, digest);
    TRY(sent.opened());
    if (sent.stamp() != digest.stamp) return std::unexpected(changed_while_sent());
    UploadUnderWay under_way(context.unconfirmed_uploads, key);
    auto uploaded = upload_remote_file(
        context, UploadBody([&sent](std::span<char> buffer) { return sent.next(buffer); }, size), file_name,
        extension_of(local_path), *parent);
    if (!uploaded) {
        // Sent whole, but no answer said whether it was kept (a cut or garbled
        // answer, a connection dropped after the body): the service may hold it.
        if (auto hash = sent.hash()) under_way.unconfirmed(*hash);
        return refused(std::move(uploaded.error()));
    }
    // Without a uid the service has not kept the file: recording it as synced would lose it.
    if (uploaded->uid.empty()) return std::unexpected(Error(ErrorKind::bad_data, "upload: no uid"));
    const std::string hash = TRY(sent.hash());
    // The bytes sent are the digest's (the last piece waited for that); the file
    // may still have been written since.
    const bool changed = sent.stamp() != digest.stamp;

    // The row records what the service now holds, even when the file was
    // written again while the answer was on its way: the local file then
    // differs from the row and is pushed again, and the next pull does not take
    // the service's copy for a change made elsewhere and set the newer save aside.
    auto upserted = context.db->with_lock(
        [&](Database& database) { return upsert_row(database, key, *uploaded, hash, size, mtime); });
    if (!upserted) {
        // Kept by the service, but not recorded: the next try writes only the row.
        under_way.kept(KeptUpload{uploaded->uid, uploaded->version, uploaded->updated_at, hash, size, mtime});
        return std::unexpected(upsert_error(upserted.error()));
    }
    under_way.confirmed();
    note_pushed(context, key, local_path, size);
    // A download may have put another file at the path meanwhile (the save it
    // replaced went to a conflict copy), or the user saved again. Looked at
    // after the row is written: a download that writes later also records its
    // row later, and one that wrote before is seen here. Either way this push
    // was made and the path is pushed again once it stands still (a
    // download's write gets no event from the watcher).
    if (changed || file_stamp(local_path) != digest.stamp) return std::max(quiet, std::chrono::milliseconds(1));
    return Quiet{};
}

}  // namespace

// Map: push_target (which file, under what name, or a refusal) · the read
// and the row (same content: nothing; refused content: nothing; a write
// still under way: wait) · a row owed for content the service kept ·
// upload_content (remote folders, the upload, the row).
base::Result<std::optional<std::chrono::milliseconds>> push_file_when_quiet(
    const SyncContext& context, const fs::path& local_path, std::chrono::milliseconds quiet) {
    const Quiet done;
    auto target = TRY(push_target(context, local_path));
    if (!target) return done;
    const std::string key = target->key;

    const auto digest = TRY(digest_for_push(local_path));
    auto looked_up =
        context.db->with_lock([&](Database& database) { return sync_table::lookup_uid_and_hash(database, key); });
    if (!looked_up) return std::unexpected(Error(ErrorKind::database, fmt::format("sqlite lookup: {}", looked_up.error())));
    const auto& stored = *looked_up;
    if (stored && stored->hash_sha256 == digest.hash) {
        forget_kept_upload(context, key, digest.hash);
        return done;
    }
    // Refused in this run for this very content: the same request would meet
    // the same answer, and it was reported already.
    if (was_refused(context, key, digest.hash)) return done;
    // What was read may be a write half done: the look before the read can
    // miss a write that began after it. Judged as of the read, not now: the
    // wait for the row above may have been long.
    if (quiet.count() > 0) {
        if (auto left = quiet_left(digest.stamp, quiet, digest.read_at)) return left;
    }

    // The service holds this content already, from a push whose row could
    // not be written: only the row is owed, never another upload.
    if (auto kept = kept_upload(context, key, digest.hash)) {
        const CreatedEntry answered{kept->uid, kept->version, kept->updated_at};
        const std::int64_t mtime = base::recorded_mtime(digest.stamp.mtime_sec);
        auto upserted = context.db->with_lock(
            [&](Database& database) { return upsert_row(database, key, answered, kept->hash, digest.size, mtime); });
        if (!upserted) return std::unexpected(upsert_error(upserted.error()));
        forget_kept_upload(context, key, digest.hash);
        note_pushed(context, key, local_path, digest.size);
        return done;
    }
    return upload_content(context, local_path, std::move(*target), digest, stored, quiet);
}

}  // namespace velnor::sync
