/*
 * Runs each seed in a child process of the same program and turns what the children print into a
 * report. run_seeds keeps up to `jobs` children going, each started by launch with its output
 * piped back, and polls the pipes. When a child's output ends, or the child passes the time limit,
 * finish reaps it and reads its outcome; broken builds an outcome when there is none to read.
 * Traces of seeds with findings are kept when a trace folder is given. print_summary ends the run,
 * which returns 1 when any seed fails a deciding check.
 */
#include "tools/sync_sim/seed_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>

#include <fmt/format.h>

// Passed to posix_spawn so that each child inherits the runner's environment.
extern char** environ;

namespace velnor::sim {
namespace {

using Clock = std::chrono::steady_clock;
// Wall-clock limit per child. A child past it is killed and its seed reported broken.
constexpr auto kSeedLimit = std::chrono::seconds(180);

// out is the read end of the pipe carrying the child's stdout, and its stderr too when traced.
// output collects everything read from it.
struct Child {
    std::uint64_t seed = 0;
    pid_t pid = -1;
    int out = -1;
    std::string output;
    Clock::time_point started;
};

std::optional<Child> launch(const RunnerOptions& options, std::uint64_t seed) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of children spawned later. The dup2 copies made for this child
    // at descriptors 1 and 2 do not carry the flag, so they survive into the child.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> args = {options.program, "--child", "--seed", std::to_string(seed)};
    args.insert(args.end(), options.seed_args.begin(), options.seed_args.end());
    const bool traced = !options.trace_folder.empty();
    if (traced) args.emplace_back("--verbose");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (traced) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    Child child{seed, -1, pipe_fds[0], {}, Clock::now()};
    // argv points into args, which lives until launch returns. After the spawn, the parent closes
    // its write end, so that read reports end of output once the child's copy closes; otherwise
    // the pipe would never reach its end.
    const int spawned = ::posix_spawn(&child.pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    return child;
}

// Records the same reason against every check in kChecks, so a seed whose process failed shows
// under each of those checks in the summary.
SeedOutcome broken(std::uint64_t seed, const std::string& why) {
    SeedOutcome outcome;
    outcome.seed = seed;
    for (const auto& check : kChecks) outcome.findings.push_back({check, why});
    return outcome;
}

// Reaps the child and reads its last output line as its outcome.
SeedOutcome finish(Child& child, bool killed) {
    ::close(child.out);
    // Retries the wait whenever a signal interrupts it.
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed child, or one that died of a signal, counts as broken whatever it printed. The
    // status of a normal exit is not read; the outcome line decides.
    if (killed) return broken(child.seed, fmt::format("the seed's process ran longer than {} s", kSeedLimit.count()));
    if (WIFSIGNALED(status)) return broken(child.seed, fmt::format("the seed's process died of signal {}", WTERMSIG(status)));
    // The outcome is the last line that is an object: a traced seed's engine
    // may still log a line after it.
    for (std::size_t end = child.output.size(); end > 0;) {
        // Scans lines from the end. For output "a\n{...}\n", the first line seen is the empty one
        // after the final newline, then "{...}", which is parsed; end then moves to the newline
        // before that line.
        std::size_t begin = child.output.rfind('\n', end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        const std::string_view line(child.output.data() + begin, end - begin);
        end = begin == 0 ? 0 : begin - 1;
        if (!line.starts_with('{')) continue;
        // With exceptions off, a line that is not valid JSON parses to a discarded value, which is
        // not an object, so the scan goes on to earlier lines.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object()) return outcome_from_json(value);
    }
    return broken(child.seed, "the seed's process printed no outcome");
}

// The whole output of a seed with findings, for reading it afterwards.
std::string keep_trace(const RunnerOptions& options, const Child& child) {
    // Named by seed in the trace folder, replacing any earlier file of that name. A failed open or
    // write is noted in the returned text instead.
    const std::string path = fmt::format("{}/seed-{}.log", options.trace_folder, child.seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << child.output;
    return out ? path : fmt::format("{} (not written)", path);
}

}  // namespace

// A seed fails only through findings of deciding checks; any other findings are advisory.
bool fails(const SeedOutcome& outcome, const std::set<std::string>& deciding) {
    return std::ranges::any_of(outcome.findings, [&](const Finding& f) { return deciding.contains(f.check); });
}

int run_seeds(const RunnerOptions& options) {
    std::vector<SeedOutcome> outcomes;
    std::vector<Child> running;
    std::size_t next = 0;
    // At least one job, even when jobs is zero or negative.
    const std::size_t jobs = static_cast<std::size_t>(std::max(1, options.jobs));
    while (next < options.seeds.size() || !running.empty()) {
        while (running.size() < jobs && next < options.seeds.size()) {
            const auto seed = options.seeds[next++];
            if (auto child = launch(options, seed)) {
                running.push_back(std::move(*child));
            } else {
                // A child that could not start is recorded as broken at once.
                outcomes.push_back(broken(seed, "the seed's process did not start"));
            }
        }
        std::vector<pollfd> fds;
        // fds[i] matches running[i], since both vectors are in the same order.
        for (const auto& child : running) fds.push_back({child.out, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 200);
        // The 200 ms poll timeout lets the time limit be checked even when no child writes.
        // Walking backwards means that erasing running[i] shifts only entries already visited, so
        // fds stays aligned with the rest.
        for (std::size_t i = running.size(); i-- > 0;) {
            Child& child = running[i];
            bool done = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t got = ::read(child.out, buffer, sizeof buffer);
                if (got > 0) child.output.append(buffer, static_cast<std::size_t>(got));
                // One read per wakeup. End of output, or a read error other than EINTR or EAGAIN,
                // ends the child.
                done = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
            }
            const bool late = Clock::now() - child.started > kSeedLimit;
            // A late child that is still writing is killed before finish waits on it. One whose
            // output ended in the same pass is treated as finished.
            if (late && !done) ::kill(child.pid, SIGKILL);
            if (done || late) {
                outcomes.push_back(finish(child, late && !done));
                const auto& outcome = outcomes.back();
                const std::string trace = !options.trace_folder.empty() && !outcome.findings.empty()
                                              ? ", trace " + keep_trace(options, child)
                                              : "";
                std::fprintf(stderr, "seed %llu: %s (%.1f s%s)\n", static_cast<unsigned long long>(outcome.seed),
                             outcome.findings.empty() ? "ok" : fails(outcome, options.deciding) ? "FAILED" : "advisory findings",
                             outcome.seconds, trace.c_str());
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Children end in any order, so outcomes are sorted by seed for the summary.
    std::ranges::sort(outcomes, {}, &SeedOutcome::seed);
    std::string repeat = options.program;
    // The command to repeat a seed: arguments containing a space are wrapped in single quotes, and
    // print_summary adds --seed.
    for (const auto& arg : options.seed_args) repeat += " " + (arg.find(' ') == std::string::npos ? arg : "'" + arg + "'");
    print_summary(outcomes, options.deciding, repeat);
    // Exit code 1 when any seed fails a deciding check.
    return std::ranges::any_of(outcomes, [&](const auto& o) { return fails(o, options.deciding); }) ? 1 : 0;
}

void print_summary(const std::vector<SeedOutcome>& outcomes, const std::set<std::string>& deciding,
                   const std::string& repeat_command) {
    // Totals over all seeds; unsettled counts the seeds whose settled flag is false.
    long versions = 0, lost = 0, corrupted = 0, dead = 0, unsynced = 0, unreported = 0, quiet = 0, unsettled = 0;
    double seconds = 0;
    std::map<std::string, std::vector<std::uint64_t>> by_check;
    for (const auto& outcome : outcomes) {
        versions += outcome.versions;
        lost += outcome.lost;
        corrupted += outcome.corrupted;
        dead += outcome.dead_tasks;
        unsynced += outcome.unsynced;
        unreported += outcome.unreported;
        quiet += outcome.quiet_requests;
        unsettled += outcome.settled ? 0 : 1;
        seconds += outcome.seconds;
        for (const auto& check : outcome.failed_checks()) by_check[check].push_back(outcome.seed);
    }
    const long failed = std::ranges::count_if(outcomes, [&](const auto& o) { return fails(o, deciding); });
    // The per-seed average guards against an empty run.
    std::printf("seeds %zu (%ld failed), %.1f s per seed\n", outcomes.size(), failed,
                outcomes.empty() ? 0.0 : seconds / static_cast<double>(outcomes.size()));
    std::printf("versions written %ld, lost %ld, corrupted %ld, dead tasks %ld, files left unsynced %ld, "
                "left alone unreported %ld, requests while quiet %ld, seeds unsettled %ld\n",
                versions, lost, corrupted, dead, unsynced, unreported, quiet, unsettled);
    // Checks are listed in the order of kChecks, each with the seeds that failed it.
    for (const auto& check : kChecks) {
        auto it = by_check.find(check);
        if (it == by_check.end()) continue;
        std::string seeds;
        for (auto seed : it->second) seeds += (seeds.empty() ? "" : " ") + std::to_string(seed);
        std::printf("check %s%s: seeds %s\n", check.c_str(), deciding.contains(check) ? "" : " (advisory)", seeds.c_str());
    }
    for (const auto& outcome : outcomes) {
        if (outcome.findings.empty()) continue;
        std::printf("seed %llu%s: %s --seed %llu\n", static_cast<unsigned long long>(outcome.seed),
                    fails(outcome, deciding) ? " FAILED" : " (advisory only)", repeat_command.c_str(),
                    static_cast<unsigned long long>(outcome.seed));
        std::size_t shown = 0;
        for (const auto& finding : outcome.findings) {
            // At most eight findings per seed: with 11, eight are printed and then "… 3 more".
            if (++shown > 8) {
                std::printf("    … %zu more\n", outcome.findings.size() - 8);
                break;
            }
            std::printf("    %s: %s\n", finding.check.c_str(), finding.text.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace velnor::sim
