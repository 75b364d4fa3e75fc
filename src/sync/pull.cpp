#include "src/sync/pull.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/sync/download.h"
#include "src/sync/events.h"
#include "src/sync/records.h"
#include "src/sync/remote.h"
#include "src/sync/task_turn.h"
#include "src/sync/tasks.h"
#include "src/sync/display_path.h"
#include "src/sync/entry_order.h"
#include "src/sync/log.h"
#include "src/sync/transfer_file.h"
#include "src/sync/unconfirmed_uploads.h"

namespace velnor::sync {
namespace {

// Only a single plain name may be joined to the local folder: anything else
// could lead the pass outside the sync folder. A NUL byte would cut the name
// short in every system call, so ".." followed by NUL counts as "..".
bool is_plain_component(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

TurnReport reporter(const SyncContext& context) {
    return [&context](std::string message) { report_error(context, std::move(message)); };
}

// A row that cannot be read as the engine writes it (or a lookup that
// failed) leaves the entry to the download, which reads the row again and
// reports a failure in its own words.
bool is_unchanged(const SyncContext& context, const ApiFile& entry) {
    const auto known =
        context.db->with_lock([&](Database& db) { return sync_table::lookup_version_of_uid(db, entry.uid); });
    return known && *known && (*known)->version == entry.version && (*known)->updated_at == entry.updatedAt;
}

// Of the files of one listing that share a name, only the newest may reach
// their one local path: downloading each in turn would flip the file at every
// pass and never settle. Two of the same age (two uploads within one second)
// are told apart by the path's row: the entry it names is the engine's own
// last upload, which holds the later save. Answers, per entry, whether it is kept.
// A lookup that fails ends the folder's pass: which entry holds the later
// save cannot be told.
std::expected<std::vector<bool>, std::string> kept_entries(const SyncContext& context,
                                                           const std::vector<ApiFile>& entries,
                                                           const std::filesystem::path& local_folder) {
    std::vector<bool> kept(entries.size(), true);
    std::unordered_map<std::string_view, std::size_t> newest;
    std::optional<std::string> failure;
    // The uid the path's row names: the entry the engine last downloaded to
    // it or uploaded from it.
    const auto names_row = [&](const ApiFile& entry) {
        const std::string path_text = display_path(local_folder / entry.name);
        auto uid = context.db->with_lock([&](Database& db) { return sync_table::lookup_uid(db, path_text); });
        if (!uid) failure = "sqlite: " + uid.error();
        return uid && *uid == entry.uid;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type == "folder") continue;
        const auto [found, first] = newest.try_emplace(entries[i].name, i);
        if (first) continue;
        const ApiFile& candidate = entries[i];
        const ApiFile& best = entries[found->second];
        const EntryAge candidate_age{candidate.updatedAt, candidate.version}, best_age{best.updatedAt, best.version};
        const bool wins = is_newer(candidate_age, best_age) ||
                          (!is_newer(best_age, candidate_age) && !names_row(best) && names_row(candidate));
        if (failure) return std::unexpected(std::move(*failure));
        if (wins) {
            kept[found->second] = false;
            found->second = i;
        } else {
            kept[i] = false;
        }
    }
    return kept;
}

bool exists_locally(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool is_symbolic_link(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The longest name the folder's file system takes, in bytes; none when unknown.
std::optional<std::size_t> longest_name(const std::filesystem::path& folder) {
    errno = 0;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) return std::nullopt;
    return static_cast<std::size_t>(limit);
}

// Made ahead of the pass below it; one that cannot be made fails the
// download of each file in it, with the cause.
void create_local_folder(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// What one pass has met that is told once, not at every pass.
struct PassMemory {
    const PullMemory& before;
    PullMemory seen;

    // True the first time `key` comes up in this pass, unless an earlier
    // pass already told it.
    static bool first_time(const std::set<std::string>& before, std::set<std::string>& seen, const std::string& key) {
        return seen.insert(key).second && !before.contains(key);
    }
};

// `ancestors` are the uids of the folders being pulled above this one: a
// service that lists a folder again below itself must not send the pass into
// an endless descent.
std::expected<void, std::string> pull_tree(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                           const std::filesystem::path& local_folder,
                                           std::vector<std::string>& ancestors, PassMemory& memory) {
    const auto listed_at = std::chrono::steady_clock::now();
    auto entries = list_remote_folder(context, parent_uid);
    if (!entries) return std::unexpected(entries.error());

    const auto kept = kept_entries(context, *entries, local_folder);
    if (!kept) return std::unexpected(kept.error());
    const auto name_limit = longest_name(local_folder);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ApiFile& entry = (*entries)[i];
        if (!is_plain_component(entry.name)) {
            report_error(context, fmt::format("skip {}: not a plain file name", entry.name));
            continue;
        }
        const std::filesystem::path local_path = local_folder / entry.name;
        // Asked for, it would only be thrown away at the write.
        if (name_limit && entry.name.size() > *name_limit) {
            if (PassMemory::first_time(memory.before.reported_long_names, memory.seen.reported_long_names,
                                       local_path.native())) {
                report_error(context, fmt::format("skip {}: the name is longer than the local folder allows "
                                                  "({} bytes)",
                                                  entry.name, *name_limit));
            }
            continue;
        }
        if (!(*kept)[i]) {
            // An ordinary day's state: every upload of a changed file adds an entry of its name.
            if (PassMemory::first_time(memory.before.reported_shadowed, memory.seen.reported_shadowed, entry.uid)) {
                log_record(spdlog::level::info,
                           fmt::format("skip {} ({}): a newer file of that name is kept", entry.name, entry.uid));
            }
            continue;
        }
        // A link is the user's: neither followed into nor replaced.
        if (is_symbolic_link(local_path)) {
            if (PassMemory::first_time(memory.before.reported_links, memory.seen.reported_links,
                                       local_path.native())) {
                report_error(context, fmt::format("skip {}: a symbolic link stands at its local path", entry.name));
            }
            continue;
        }

        if (entry.type == "folder") {
            if (std::ranges::find(ancestors, entry.uid) != ancestors.end()) {
                report_error(context, fmt::format("skip {}: folder lies inside itself", entry.name));
                continue;
            }
            create_local_folder(local_path);
            ancestors.push_back(entry.uid);
            auto below = pull_tree(context, entry.uid, local_path, ancestors, memory);
            ancestors.pop_back();
            if (!below) return below;
            continue;
        }

        if (is_unchanged(context, entry) && exists_locally(local_path)) continue;

        // One entry that throws costs that entry, not the rest of the pass.
        const std::string prefix = fmt::format("download {}: ", entry.name);
        guarded_turn(reporter(context), prefix, [&] {
            if (auto downloaded = download_file(context, entry, local_path); !downloaded) {
                report_error(context, prefix + downloaded.error());
            }
        });
    }
    settle_unconfirmed_uploads(context, local_folder, *entries, listed_at);
    return {};
}

void merge_into(std::set<std::string>& into, std::set<std::string>& from) { into.merge(from); }

}  // namespace

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder, PullMemory& memory) {
    remove_leftover_transfer_files();
    std::vector<std::string> ancestors;
    if (parent_uid) ancestors.push_back(*parent_uid);
    const auto started = std::chrono::steady_clock::now();
    PassMemory pass{memory, {}};
    auto pulled = pull_tree(context, parent_uid, local_folder, ancestors, pass);
    if (pulled && !parent_uid) forget_unchecked_uploads(context, started);
    if (pulled) {
        // What this pass's listings no longer show is forgotten.
        memory = std::move(pass.seen);
    } else {
        // The folders the pass did not reach keep what they had.
        merge_into(memory.reported_shadowed, pass.seen.reported_shadowed);
        merge_into(memory.reported_links, pass.seen.reported_links);
        merge_into(memory.reported_long_names, pass.seen.reported_long_names);
    }
    return pulled;
}

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder) {
    PullMemory memory;
    return pull_folder(context, parent_uid, local_folder, memory);
}

void periodic_pull_task(SyncContext context, RunToken run) {
    PullMemory memory;
    for (bool running = run.pause(*context.clock, context.timings.pull_first_wait); running;
         running = run.pause(*context.clock, context.timings.pull_interval)) {
        guarded_turn(reporter(context), "pull: ", [&] {
            const std::filesystem::path folder =
                context.settings->with_lock([](const SyncSettings& settings) { return settings.folder; });

            if (auto pass = pull_folder(context, std::nullopt, folder, memory); pass) {
                context.last_pull_at->store(rfc3339_now());
                emit_status(context);
            } else {
                report_error(context, "pull: " + pass.error());
            }
        });
    }
}

}  // namespace velnor::sync
