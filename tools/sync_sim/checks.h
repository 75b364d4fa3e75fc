#pragma once
// The checks on what a settled run left behind, from the folder, the service
// and the ledger alone:
// - corrupted: a file (local, or live on the service) holds bytes that no one
//   wrote, or bears a name no one chose (a temporary file left or pushed);
// - lost: an owed local version is in no local file and was never held by the
//   service;
// - unsynced: a local file that the service lacks or holds otherwise, or a
//   live service file (the newest of its name) missing or different locally.
// Deletions are carried in neither direction, and the simulation deletes
// nothing, so both sides must end with the same files, but for what the
// engine leaves alone:
// - a symbolic link is never uploaded (nothing of the service's at its path,
//   or below it, but what was written there remotely) and never replaced
//   (it ends as the link it was, or its loss is counted lost); a remote file
//   of its name is not downloaded;
// - a local name that is not UTF-8 is never uploaded and its file stays as
//   it is (not counted lost, nor unsynced); a remote name longer than the
//   local folder takes is never downloaded;
// - reported: each of these is said as a sync:error, and so is the watch
//   limit while it keeps folders out; once every folder is watched, its
//   error is no longer the status's last error.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sync_sim/ledger.h"
#include "tools/sync_sim/local_folder.h"
#include "tools/sync_sim/schedule.h"

namespace velnor::sim {

struct ServiceFile {
    std::string path;
    std::string hash;
    std::string updated_at;
    std::int32_t version = 0;
};

struct LinkView {
    std::string path;
    std::string target;                     // as made
    std::optional<std::string> found;       // what the path links to now; none when no link stands there
    std::set<std::string> remote_hashes;    // contents written remotely at its path
};

struct WorldView {
    std::vector<LocalFile> local;
    std::vector<ServiceFile> service;     // every live file, same-named ones too
    std::set<std::string> service_held;   // hashes of every content the service has held
    std::vector<LinkView> links;
    std::map<std::string, std::string> odd_local;  // local names not UTF-8: path → the hash it must keep
    std::set<std::string> long_remote;             // remote paths whose name is too long locally
    std::string folder;                            // the sync folder, as the engine names it
    std::vector<std::string> errors;               // every sync:error
    std::optional<int> watch_limit;
    int folders = 0;  // the sync folder and every folder below it (links not followed)
    std::optional<std::string> last_error;
};

struct Finding {
    std::string check;  // "lost", "corrupted", "unsynced", "reported", "tasks", "quiet"
    std::string text;
};

struct Tally {
    int lost = 0;
    int corrupted = 0;
    int unsynced = 0;
    int unreported = 0;
    std::vector<Finding> findings;
};

Tally check_world(const WorldView& world, const Ledger& ledger, const std::set<std::string>& names);

// "name (conflitto 20261216-121314).ext" and the like: what a download leaves beside a changed file.
bool is_conflict_copy_name(std::string_view name);

}  // namespace velnor::sim
