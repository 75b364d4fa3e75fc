#include "src/sync/pull.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/runtime/blocking_pool.h"
#include "framework/runtime/sleep.h"
#include "src/sync/download.h"
#include "src/sync/events.h"
#include "src/sync/records.h"
#include "src/sync/remote.h"
#include "src/sync/task_turn.h"
#include "src/sync/tasks.h"
#include "src/sync/transfer_file.h"
#include "src/sync/unconfirmed_uploads.h"

namespace velnor::sync {
namespace {

constexpr std::string_view kLookupByUid = "SELECT version_remote, updated_at_remote FROM sync_state WHERE remote_uid = ?1";

// Only a single plain name may be joined to the local folder: anything else
// could lead the pass outside the sync folder. A NUL byte would cut the name
// short in every system call, so ".." followed by NUL counts as "..".
bool is_plain_component(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

struct RemoteVersion {
    std::int32_t version = 0;
    std::string updated_at;
};

// The row of `uid`, if any. Every failure (prepare, bind, step, a column of
// another kind, a version outside 32 bits) comes back as an error.
std::expected<std::optional<RemoteVersion>, std::string> lookup_remote_version(Database& db, const std::string& uid) {
    auto statement = db.prepare(kLookupByUid);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, uid); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RemoteVersion>{};
    auto version = statement->column_optional_int64(0);
    if (!version) return std::unexpected(version.error());
    const std::int64_t value = version->value_or(0);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(std::string("version_remote out of range"));
    }
    auto updated_at = statement->column_optional_text(1);
    if (!updated_at) return std::unexpected(updated_at.error());
    return RemoteVersion{static_cast<std::int32_t>(value), updated_at->value_or(std::string{})};
}

TurnReport reporter(const SyncContext& context) {
    return [&context](std::string message) { report_error(context, std::move(message)); };
}

bool is_unchanged(const SyncContext& context, const ApiFile& entry) {
    const auto known = context.db->with_lock([&](Database& db) { return lookup_remote_version(db, entry.uid); });
    return known && *known && (*known)->version == entry.version && (*known)->updated_at == entry.updatedAt;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" as seconds since the epoch and
// nanoseconds (kept apart: years past 2262 do not fit one 64-bit count).
std::optional<std::pair<std::int64_t, std::int64_t>> instant(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        if (at + digits > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-' ||
        text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (text[at] == '.') {
        std::int64_t scale = 100'000'000;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    std::int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
        offset = 0;
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const auto hours = number(at + 1, 2), minutes = number(at + 4, 2);
        if (!hours || !minutes) return std::nullopt;
        offset = (text[at] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return std::pair{seconds, fraction};
}

// Newest by `updatedAt` (as instants when both read as such, else as text), then by `version`.
bool is_newer(const ApiFile& a, const ApiFile& b) {
    const auto at_a = instant(a.updatedAt), at_b = instant(b.updatedAt);
    if (at_a && at_b && *at_a != *at_b) return *at_a > *at_b;
    if (!(at_a && at_b) && a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.version > b.version;
}

// Of the files of one listing that share a name, only the newest may reach
// their one local path: downloading each in turn would flip the file at every
// pass and never settle. Answers, per entry, whether it is kept.
std::vector<bool> kept_entries(const std::vector<ApiFile>& entries) {
    std::vector<bool> kept(entries.size(), true);
    std::unordered_map<std::string_view, std::size_t> newest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type == "folder") continue;
        const auto [found, first] = newest.try_emplace(entries[i].name, i);
        if (first) continue;
        if (is_newer(entries[i], entries[found->second])) {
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

void create_local_folder(const std::filesystem::path& path) {
    runtime::spawn_blocking([&path] {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
    }).get();
}

// `ancestors` are the uids of the folders being pulled above this one: a
// service that lists a folder again below itself must not send the pass into
// an endless descent.
std::expected<void, std::string> pull_tree(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                           const std::filesystem::path& local_folder,
                                           std::vector<std::string>& ancestors, PullMemory& memory) {
    const auto listed_at = std::chrono::steady_clock::now();
    auto entries = list_remote_folder(context, parent_uid);
    if (!entries) return std::unexpected(entries.error());

    // What a download cut short by the end of a process left behind.
    runtime::spawn_blocking([&local_folder] { remove_stale_transfer_files(local_folder); }).get();

    const auto kept = kept_entries(*entries);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ApiFile& entry = (*entries)[i];
        if (!is_plain_component(entry.name)) {
            report_error(context, fmt::format("skip {}: not a plain file name", entry.name));
            continue;
        }
        if (is_transfer_file_name(entry.name)) {
            report_error(context, fmt::format("skip {}: the name of a download in progress", entry.name));
            continue;
        }
        if (!kept[i]) {
            if (memory.reported_shadowed.insert(entry.uid).second) {
                report_error(context,
                             fmt::format("skip {} ({}): a newer file of that name is kept", entry.name, entry.uid));
            }
            continue;
        }
        const std::filesystem::path local_path = local_folder / entry.name;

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

}  // namespace

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder, PullMemory& memory) {
    runtime::spawn_blocking([] { remove_leftover_transfer_files(); }).get();
    std::vector<std::string> ancestors;
    if (parent_uid) ancestors.push_back(*parent_uid);
    const auto started = std::chrono::steady_clock::now();
    auto pass = pull_tree(context, parent_uid, local_folder, ancestors, memory);
    if (pass && !parent_uid) forget_unchecked_uploads(context, started);
    return pass;
}

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder) {
    PullMemory memory;
    return pull_folder(context, parent_uid, local_folder, memory);
}

void periodic_pull_task(SyncContext context, RunToken run) {
    runtime::sleep_for(context.timings.pull_first_wait);
    PullMemory memory;
    while (run.still_running()) {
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

        runtime::sleep_for(context.timings.pull_interval);
    }
}

}  // namespace velnor::sync
