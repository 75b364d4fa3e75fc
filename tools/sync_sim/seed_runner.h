#pragma once
// Many seeds, each in a process of its own (a seed's engine threads and
// temporary folders end with its process), `jobs` at a time; then one summary.
// A seed whose process does not end within its limit is killed and counted
// as failing every check.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/sync_sim/simulation.h"

namespace velnor::sim {

struct RunnerOptions {
    std::string program;                   // this program, as run again for each seed
    std::vector<std::string> seed_args;    // passed to every seed's process
    std::vector<std::uint64_t> seeds;
    int jobs = 1;
    std::set<std::string> deciding;        // checks whose findings fail the run
    // When set, every seed runs verbose and the whole output of each seed
    // with findings is kept there as seed-N.log: a timing fault seldom plays
    // again from its seed alone.
    std::string trace_folder;
};

// 0 when no seed failed a deciding check, 1 otherwise.
int run_seeds(const RunnerOptions& options);

// The summary and the failing seeds, each with the one command that plays it again.
void print_summary(const std::vector<SeedOutcome>& outcomes, const std::set<std::string>& deciding,
                   const std::string& repeat_command);

bool fails(const SeedOutcome& outcome, const std::set<std::string>& deciding);

}  // namespace velnor::sim
