#include "src/sync/pull.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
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
                                           std::vector<std::string>& ancestors) {
    auto entries = list_remote_folder(context, parent_uid);
    if (!entries) return std::unexpected(entries.error());

    for (const ApiFile& entry : *entries) {
        if (!is_plain_component(entry.name)) {
            report_error(context, fmt::format("skip {}: not a plain file name", entry.name));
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
            auto below = pull_tree(context, entry.uid, local_path, ancestors);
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
    return {};
}

}  // namespace

std::expected<void, std::string> pull_folder(const SyncContext& context, const std::optional<std::string>& parent_uid,
                                             const std::filesystem::path& local_folder) {
    std::vector<std::string> ancestors;
    if (parent_uid) ancestors.push_back(*parent_uid);
    return pull_tree(context, parent_uid, local_folder, ancestors);
}

void periodic_pull_task(SyncContext context, RunToken run) {
    runtime::sleep_for(context.timings.pull_first_wait);
    while (run.still_running()) {
        guarded_turn(reporter(context), "pull: ", [&] {
            const std::filesystem::path folder =
                context.settings->with_lock([](const SyncSettings& settings) { return settings.folder; });

            if (auto pass = pull_folder(context, std::nullopt, folder); pass) {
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
