// velnor-sync-sim: the real sync engine under a seeded schedule of local
// edits, remote changes and faults, checked once it settles.
//
//   velnor-sync-sim --seeds 1-8,20 [--jobs N]   seeds in parallel processes, then a summary
//                   [--trace-failed DIR]        every seed verbose; the output of each seed
//                                               with findings kept as DIR/seed-N.log
//   velnor-sync-sim --seed N [--verbose] [--keep] [--print-schedule]
//                                               one seed in this process
// Either form also takes:
//   --steps N            steps per schedule (default 30)
//   --without KINDS      step kinds left out: write,rename,folder-rename,remote,duplicate,
//                        edit-download,edit-upload,fault,restart,read-only,symlink,same-second,
//                        watch-limit,overflow,disk-full,non-utf8,long-name
//   --checks CHECKS      checks whose findings fail the run (default all:
//                        lost,corrupted,tasks,unsynced,reported,quiet)
//   --advisory CHECKS    checks that are run and reported but fail nothing
// Exit status: 0 when no seed failed a deciding check, 1 when one did, 2 for bad arguments.
// A seed's schedule comes from its number alone; the engine's timing does not,
// so a seed that failed once may need a few runs to fail again.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "src/sync/log.h"
#include "tools/sync_sim/isolation.h"
#include "tools/sync_sim/schedule.h"
#include "tools/sync_sim/seed_runner.h"
#include "tools/sync_sim/simulation.h"

namespace {

using namespace velnor::sim;

constexpr const char* kUsage =
    "usage: velnor-sync-sim (--seeds LIST [--jobs N] [--trace-failed DIR] | --seed N [--verbose] [--keep] [--print-schedule])\n"
    "       [--steps N] [--without KINDS] [--checks CHECKS] [--advisory CHECKS]\n";

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto cut = std::min(text.find(separator, at), text.size());
        parts.emplace_back(text.substr(at, cut - at));
        at = cut + 1;
    }
    return parts;
}

// "1-8,12" → 1 … 8, 12
std::optional<std::vector<std::uint64_t>> parse_seeds(std::string_view text) {
    std::vector<std::uint64_t> seeds;
    for (const auto& part : split(text, ',')) {
        const auto dash = part.find('-');
        auto first = parse_number(std::string_view(part).substr(0, dash));
        auto last = dash == std::string::npos ? first : parse_number(std::string_view(part).substr(dash + 1));
        if (!first || !last || *last < *first || *last - *first > 10'000'000) return std::nullopt;
        for (auto seed = *first; seed <= *last; ++seed) seeds.push_back(seed);
    }
    return seeds;
}

std::optional<std::set<std::string>> parse_names(std::string_view text, const std::vector<std::string>& known) {
    std::set<std::string> names;
    for (const auto& name : split(text, ',')) {
        if (name.empty()) continue;
        if (std::find(known.begin(), known.end(), name) == known.end()) return std::nullopt;
        names.insert(name);
    }
    return names;
}

struct Arguments {
    std::optional<std::uint64_t> seed;
    std::vector<std::uint64_t> seeds;
    int jobs = 1;
    bool child = false, print_schedule = false;
    SeedOptions seed_options;
    std::set<std::string> deciding{kChecks.begin(), kChecks.end()};
    std::vector<std::string> seed_args;  // what every seed's process and the repeat command get
    std::string trace_folder;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (flag == "--verbose") {
            args.seed_options.verbose = true;
        } else if (flag == "--keep") {
            args.seed_options.keep = true;
        } else if (flag == "--trace-failed") {
            auto text = value();
            if (!text || text->empty()) return std::nullopt;
            args.trace_folder = *text;
        } else if (flag == "--child") {
            args.child = true;
        } else if (flag == "--print-schedule") {
            args.print_schedule = true;
        } else if (flag == "--seed") {
            auto text = value();
            if (!text || !(args.seed = parse_number(*text))) return std::nullopt;
        } else if (flag == "--seeds") {
            auto text = value();
            auto seeds = text ? parse_seeds(*text) : std::nullopt;
            if (!seeds) return std::nullopt;
            args.seeds = std::move(*seeds);
        } else if (flag == "--jobs") {
            auto text = value();
            auto jobs = text ? parse_number(*text) : std::nullopt;
            if (!jobs || *jobs < 1 || *jobs > 256) return std::nullopt;
            args.jobs = static_cast<int>(*jobs);
        } else if (flag == "--steps") {
            auto text = value();
            auto steps = text ? parse_number(*text) : std::nullopt;
            if (!steps || *steps > 100'000) return std::nullopt;
            args.seed_options.schedule.steps = static_cast<int>(*steps);
            args.seed_args.insert(args.seed_args.end(), {"--steps", *text});
        } else if (flag == "--without") {
            auto text = value();
            auto kinds = text ? parse_names(*text, kStepKinds) : std::nullopt;
            if (!kinds) return std::nullopt;
            args.seed_options.schedule.without = std::move(*kinds);
            args.seed_args.insert(args.seed_args.end(), {"--without", *text});
        } else if (flag == "--checks" || flag == "--advisory") {
            auto text = value();
            auto checks = text ? parse_names(*text, kChecks) : std::nullopt;
            if (!checks) return std::nullopt;
            if (flag == "--checks") {
                args.deciding = std::move(*checks);
            } else {
                for (const auto& check : *checks) args.deciding.erase(check);
            }
        } else {
            return std::nullopt;
        }
    }
    if (args.seed.has_value() == !args.seeds.empty()) return std::nullopt;
    return args;
}

std::string this_program(const char* argv0) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : path.string();
}

}  // namespace

int main(int argc, char** argv) {
    // This program again, as the helper of a seed's inotify overflow.
    if (argc > 1 && std::string_view(argv[1]) == "--overflow-burst")
        return overflow_burst_main(std::vector<std::string>(argv + 2, argv + argc));
    auto args = parse_arguments(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!args->seed) {
        if (!args->trace_folder.empty()) {
            std::error_code error;
            std::filesystem::create_directories(args->trace_folder, error);
            if (error) {
                std::fprintf(stderr, "--trace-failed %s: %s\n", args->trace_folder.c_str(), error.message().c_str());
                return 2;
            }
        }
        RunnerOptions runner{this_program(argv[0]), args->seed_args, args->seeds, args->jobs, args->deciding,
                             args->trace_folder};
        return run_seeds(runner);
    }

    if (args->print_schedule) {
        const auto schedule = make_schedule(*args->seed, args->seed_options.schedule);
        if (schedule.watch_limit) std::printf("with %d inotify watches\n", *schedule.watch_limit);
        if (schedule.small_data_disk) std::printf("with the data folder on a small tmpfs\n");
        for (const auto& write : schedule.local_before) std::printf("before: %s\n", describe(write).c_str());
        for (const auto& write : schedule.remote_before) std::printf("before: %s\n", describe(write).c_str());
        for (const auto& step : schedule.steps)
            std::printf("%s; then %lld ms\n", describe(step.action).c_str(), static_cast<long long>(step.pause_after.count()));
        return 0;
    }

    if (args->seed_options.verbose) {
        // The engine's own records too, with the time they were made.
        auto logger = spdlog::stderr_logger_mt(std::string(velnor::sync::kLogTarget));
        logger->set_pattern("[%H:%M:%S.%e] %v");
        logger->set_level(spdlog::level::debug);
    }
    const SeedOutcome outcome = run_seed(*args->seed, args->seed_options);
    if (args->child) {
        std::printf("%s\n", outcome_json(outcome).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::string repeat = this_program(argv[0]);
        for (const auto& arg : args->seed_args) repeat += " " + arg;
        print_summary({outcome}, args->deciding, repeat);
    }
    std::fflush(stdout);
    // The engine's tasks may still be in a pause; the process ends under them.
    std::_Exit(fails(outcome, args->deciding) ? 1 : 0);
}
