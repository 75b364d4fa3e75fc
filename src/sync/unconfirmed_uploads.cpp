#include "src/sync/unconfirmed_uploads.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "src/sync/display_path.h"

namespace velnor::sync {
namespace {

bool exists_not_followed(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Whether the listing may still hold the upload: a file of that name that no
// row records as listed. A lookup that fails cannot tell: the entry stays
// for a later listing, as it would for a file no row records.
bool may_be_listed(const SyncContext& context, const std::vector<ApiFile>& listed, std::string_view name) {
    for (const auto& entry : listed) {
        if (entry.is_folder() || entry.name != name) continue;
        const auto recorded = context.db->with_lock(
            [&](Database& db) { return sync_table::uid_row_names(db, entry.uid, entry.version, entry.updatedAt); });
        if (!recorded || !*recorded) return true;
    }
    return false;
}

bool settled(const UnconfirmedUpload& upload, std::chrono::steady_clock::time_point before) {
    return upload.under_way <= 0 && upload.since < before;
}

}  // namespace

void settle_unconfirmed_uploads(const SyncContext& context, const std::filesystem::path& local_folder,
                                const std::vector<ApiFile>& listed, std::chrono::steady_clock::time_point listed_at) {
    std::string prefix = display_path(local_folder);
    if (!prefix.ends_with('/')) prefix += '/';
    // The candidates first: the database is looked at without this cell held.
    std::vector<std::string> candidates;
    context.unconfirmed_uploads->with_lock([&](const UnconfirmedUploads& all) {
        for (const auto& [key, upload] : all) {
            if (!key.starts_with(prefix) || key.find('/', prefix.size()) != std::string::npos) continue;
            if (settled(upload, listed_at)) candidates.push_back(key);
        }
    });
    for (const auto& key : candidates) {
        const bool keep =
            exists_not_followed(key) && may_be_listed(context, listed, std::string_view(key).substr(prefix.size()));
        context.unconfirmed_uploads->with_lock([&](UnconfirmedUploads& all) {
            auto found = all.find(key);
            // An upload may have begun or ended since the candidates were taken.
            if (found == all.end() || !settled(found->second, listed_at)) return;
            if (keep) {
                found->second.checked = listed_at;
            } else {
                all.erase(found);
            }
        });
    }
}

void forget_unchecked_uploads(const SyncContext& context, std::chrono::steady_clock::time_point started) {
    context.unconfirmed_uploads->with_lock([&](UnconfirmedUploads& all) {
        std::erase_if(all, [&](const auto& item) {
            const UnconfirmedUpload& upload = item.second;
            return settled(upload, started) && upload.checked < started;
        });
    });
}

}  // namespace velnor::sync
