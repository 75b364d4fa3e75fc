#pragma once
// One seed, played whole in this process: a temporary sync folder and data
// folder, the test service on loopback, the real engine with short timings;
// the seed's schedule; then, with the faults gone, a wait for the engine to
// settle, the checks on what it left, a watch on its requests while nothing
// changes, and a last local and remote change that each task must carry.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/sync_sim/checks.h"
#include "tools/sync_sim/schedule.h"

namespace velnor::sim {

inline const std::vector<std::string> kChecks = {"lost", "corrupted", "tasks", "unsynced", "reported", "quiet"};

struct SeedOptions {
    ScheduleOptions schedule;
    bool verbose = false;  // every step and finding on stderr as it happens
    bool keep = false;     // leave the temporary folders behind
};

struct SeedOutcome {
    std::uint64_t seed = 0;
    int versions = 0;  // local versions written
    int lost = 0;
    int corrupted = 0;
    int dead_tasks = 0;
    int unsynced = 0;
    int unreported = 0;  // what the engine leaves alone and never said
    int quiet_requests = 0;  // requests other than listings while nothing changed
    bool settled = false;
    double seconds = 0;
    std::vector<Finding> findings;
    std::vector<std::string> notes;  // steps skipped and why

    std::set<std::string> failed_checks() const;
};

SeedOutcome run_seed(std::uint64_t seed, const SeedOptions& options);

nlohmann::json outcome_json(const SeedOutcome& outcome);
SeedOutcome outcome_from_json(const nlohmann::json& value);

}  // namespace velnor::sim
