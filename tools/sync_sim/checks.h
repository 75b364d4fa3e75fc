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
// nothing, so both sides must end with the same files.
#include <cstdint>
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

struct WorldView {
    std::vector<LocalFile> local;
    std::vector<ServiceFile> service;     // every live file, same-named ones too
    std::set<std::string> service_held;   // hashes of every content the service has held
};

struct Finding {
    std::string check;  // "lost", "corrupted", "unsynced", "tasks", "quiet"
    std::string text;
};

struct Tally {
    int lost = 0;
    int corrupted = 0;
    int unsynced = 0;
    std::vector<Finding> findings;
};

Tally check_world(const WorldView& world, const Ledger& ledger, const std::set<std::string>& names);

// "name (conflitto 20261216-121314).ext" and the like: what a download leaves beside a changed file.
bool is_conflict_copy_name(std::string_view name);

}  // namespace velnor::sim
