// velnor-bench-engine [ROW...] [--NAME=N...]: the engine's benchmarks against
// the local test service on loopback, printed as one table of ratios. Each row
// runs in a process of its own, so that threads, caches and the heap of one
// row do not bend the figures of the next. ROW is one of: hash scan
// scan-memory pull push download-memory upload-memory scan-floor pull-floor
// push-floor sync-floor (all of them when none is given). Flags go to every
// row: sync-floor takes --files=N (on each side, 5,000), --folders=N (50) and
// --rounds=N (2).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"

extern char** environ;

namespace {

struct RowEntry {
    const char* name;
    void (*run)();
};

constexpr RowEntry kRows[] = {
    {"hash", velnor::bench::run_hash_bench},
    {"scan", velnor::bench::run_scan_bench},
    {"scan-memory", velnor::bench::run_scan_memory_bench},
    {"pull", velnor::bench::run_pull_bench},
    {"push", velnor::bench::run_push_bench},
    {"download-memory", velnor::bench::run_download_memory_bench},
    {"upload-memory", velnor::bench::run_upload_memory_bench},
    {"scan-floor", velnor::bench::run_scan_floor_bench},
    {"pull-floor", velnor::bench::run_pull_floor_bench},
    {"push-floor", velnor::bench::run_push_floor_bench},
    {"sync-floor", velnor::bench::run_initial_sync_floor_bench},
};

const RowEntry* find_row(std::string_view name) {
    for (const auto& row : kRows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

int run_in_child(const char* name, const std::vector<std::string>& flags) {
    std::string self = "/proc/self/exe";
    std::string flag = "--row";
    std::string row = name;
    std::vector<std::string> passed = flags;
    std::vector<char*> argv = {self.data(), flag.data(), row.data()};
    for (auto& passed_flag : passed) argv.push_back(passed_flag.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    velnor::bench::set_flags(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--row") == 0) {
        const RowEntry* row = find_row(argv[2]);
        if (!row) return 2;
        row->run();
        return 0;
    }
    std::vector<const RowEntry*> chosen;
    std::vector<std::string> flags;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--")) {
            flags.emplace_back(argv[i]);
            continue;
        }
        const RowEntry* row = find_row(argv[i]);
        if (!row) {
            std::fprintf(stderr, "unknown row %s (hash scan scan-memory pull push download-memory upload-memory scan-floor pull-floor push-floor sync-floor)\n", argv[i]);
            return 2;
        }
        chosen.push_back(row);
    }
    if (chosen.empty()) {
        for (const auto& row : kRows) chosen.push_back(&row);
    }
    velnor::bench::print_header();
    int failed = 0;
    for (const RowEntry* row : chosen) {
        if (run_in_child(row->name, flags) != 0) {
            velnor::bench::print_failure(row->name, "the row's process failed");
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
