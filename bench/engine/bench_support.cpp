/*
 * Carries out the helpers the engine benchmarks share: a temporary folder removed with all it
 * holds when its object goes, timing on the steady clock, the fixed-width results table on
 * standard output, memory figures of this process read from /proc, an emitter that wakes its
 * waiter on each event, `--NAME=N` flags kept in one static list, and files of seeded
 * pseudo-random bytes. set_flags has to run before any flag_value call that should see the flags,
 * or that call returns its fallback.
 */
#include "bench/engine/bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velnor::bench {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the pattern has
    // to be a writable string that lives until the call returns.
    std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

double time_seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_header() {
    // The widths here match print_row's, so the header sits over the columns of every row and
    // failure line.
    std::printf("%-44s %18s %18s %7s %9s %s\n", "benchmark", "engine", "baseline", "ratio", "goal", "met");
    std::fflush(stdout);
}

void print_row(const Row& row) {
    std::printf("%-44s %18s %18s %7.3f %9s %s\n", row.name.c_str(), row.engine.c_str(), row.baseline.c_str(),
                row.ratio, row.goal.c_str(), row.met ? "yes" : "NO");
    std::fflush(stdout);
}

void print_failure(std::string_view name, std::string_view reason) {
    std::printf("%-44.*s not measured: %.*s\n", static_cast<int>(name.size()), name.data(),
                static_cast<int>(reason.size()), reason.data());
    std::fflush(stdout);
}

// A line counts only when the field name is followed at once by ':', so a field whose name merely
// begins with `field` is passed over. The figure is in kB, so "VmRSS:   2048 kB" gives 2097152. A
// field that is not found gives 0.
std::uint64_t process_memory(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        std::istringstream values(line.substr(field.size() + 1));
        std::uint64_t kib = 0;
        values >> kib;
        return kib * 1024;
    }
    return 0;
}

bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing "5" to clear_refs resets the peak resident size; the result reports whether the
    // write reached the file.
    clear << "5";
    return static_cast<bool>(clear.flush());
}

void CountingEmitter::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    // Only the first error is kept, and every event wakes the waiters, whatever its kind.
    if (event == "sync:activity" && payload.value("kind", "") == "push") ++pushes_;
    if (event == "sync:error" && first_error_.empty()) first_error_ = payload.dump();
    changed_.notify_all();
}

bool CountingEmitter::wait_for_pushes(std::size_t pushes, std::string& first_error) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before the first wait, so pushes reported before
    // this call still count.
    changed_.wait(lock, [&] { return pushes_ >= pushes || !first_error_.empty(); });
    first_error = first_error_;
    return first_error_.empty();
}

namespace {
// A function-local static, so the list exists before the first set_flags call. Duplicate names are
// all kept, and flag_value returns the first.
std::vector<std::pair<std::string, long>>& flags() {
    static std::vector<std::pair<std::string, long>> all;
    return all;
}
}  // namespace

void set_flags(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto equals = arg.find('=');
        // argv[0], arguments without "--" and arguments without '=' are skipped. "--files=200"
        // gives the key "files" and 200, and a value that is not a number gives 0.
        if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
        flags().emplace_back(std::string(arg.substr(2, equals - 2)), std::strtol(argv[i] + equals + 1, nullptr, 10));
    }
}

long flag_value(std::string_view name, long fallback) {
    for (const auto& [key, value] : flags()) {
        if (key == name) return value;
    }
    return fallback;
}

void write_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string content(size, '\0');
    // Only whole 8-byte words are filled, so the last size % 8 bytes stay zero; with a size of 20,
    // bytes 16 to 19 are zero. The same seed always gives the same content.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        content.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
    }
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    // Written an hour ago, as files are that wait for a first sync: the engine
    // holds back a file written a moment ago, which is not what is measured.
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ignored;
    // The error is ignored, so a file whose time cannot be set keeps its current time.
    fs::last_write_time(path, an_hour_ago, ignored);
}

}  // namespace velnor::bench
