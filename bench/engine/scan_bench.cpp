// The initial scan over 100,000 files in 100 folders: lookups per second
// when every file is recorded, and the memory each queued path holds while
// every file is unrecorded and nothing drains the queue.
#include <malloc.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "src/sync/download.h"
#include "src/sync/state.h"
#include "src/sync/sync_table.h"
#include "src/sync/tasks.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// 100 folders of 1,000 files gives 100,000 files; a zero scan delay lets the scan start at once.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr sync::Timings kNoDelay{.scan_delay = std::chrono::milliseconds(0)};

void make_tree(const fs::path& folder) {
    for (int f = 0; f < kFolders; ++f) {
        const fs::path dir = folder / fmt::format("d{:03}", f);
        fs::create_directories(dir);
        // Each file is created empty and closed at the end of the statement, so every recorded
        // size is 0.
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(dir / fmt::format("f{:04}.dat", i));
    }
}

std::expected<void, std::string> record_all(sync::SyncState& state, const fs::path& folder) {
    // A single lock and a single transaction cover all 100,000 inserts; the first failed insert
    // returns early.
    return state.db->with_lock([&](sync::Database& db) -> std::expected<void, std::string> {
        if (auto begun = db.execute_batch("BEGIN"); !begun) return begun;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            // Size and modification time as the push records them, so the scan finds each file unchanged.
            const std::string path = entry.path().string();
            // The path fills both the local path and the remote uid of each row.
            auto written = sync::sync_table::write_row(db, {.local_path = path,
                                                            .remote_uid = path,
                                                            .size = static_cast<std::int64_t>(entry.file_size()),
                                                            .mtime_local = sync::file_mtime_secs(entry.path())});
            if (!written) return written;
        }
        return db.execute_batch("COMMIT");
    });
}

// The floor the database sets: the same lookups, one autocommit statement
// each, on a plain connection with no walk and no cell around them.
std::expected<double, std::string> raw_lookup_seconds(const fs::path& database, const fs::path& folder) {
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) keys.push_back(entry.path().string());
    }
    // A second connection to the database file that the state uses, so its lookups skip everything
    // the engine puts around them.
    auto connection = sync::Database::open(database.native());
    if (!connection) return std::unexpected("cannot open the database: " + connection.error());
    int found = 0;
    const double seconds = time_seconds([&] {
        for (const auto& key : keys) {
            auto row = sync::sync_table::lookup_size_and_time(*connection, key);
            // A key counts only when the lookup succeeds and finds a row.
            if (row && *row) ++found;
        }
    });
    // All 100,000 keys must hit; otherwise the raw rate would come from lookups that found
    // nothing.
    if (found != kFiles) return std::unexpected(std::string("raw lookups missed rows"));
    return seconds;
}

}  // namespace

void run_scan_bench() {
    const char* name = "scan: lookups over 100,000 recorded files";
    TempFolder temp;
    const fs::path folder = temp.path() / "sync";
    make_tree(folder);
    auto state = sync::create_sync_state_in(nullptr, temp.path() / "data", kNoDelay);
    if (!state) return print_failure(name, state.error());
    if (auto recorded = record_all(*state, folder); !recorded) return print_failure(name, recorded.error());

    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        // A new channel is made each round. The sender goes into the scan and the queue stays
        // here, so any path the scan queues can be seen after it.
        auto [sender, queue] = runtime::make_channel<fs::path>();
        best = std::min(best, time_seconds([&] { sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay); }));
        // Every file has a matching row, so a queued path means the scan judged a recorded file
        // changed.
        if (queue.try_recv()) return print_failure(name, "a recorded file was queued");
    }
    auto raw = raw_lookup_seconds(temp.path() / "data" / "sync_state.db", folder);
    if (!raw) return print_failure(name, raw.error());
    // For example, a best round of 0.5 s gives 200,000 /s, which meets the 100,000 /s goal; the
    // ratio column compares it with the raw rate.
    const double rate = kFiles / best;
    const double raw_rate = kFiles / *raw;
    print_row({name, fmt::format("{:.0f} /s", rate), fmt::format("raw SQLite {:.0f} /s", raw_rate), rate / raw_rate,
               ">=100000/s", rate >= 100000});
}

void run_scan_memory_bench() {
    const char* name = "scan: peak memory per queued path (100,000)";
    TempFolder temp;
    const fs::path folder = temp.path() / "sync";
    make_tree(folder);
    auto state = sync::create_sync_state_in(nullptr, temp.path() / "data", kNoDelay);
    if (!state) return print_failure(name, state.error());

    // Nothing drains the queue during the scan, so all 100,000 paths stay in memory until after
    // the peak has been read.
    auto [sender, queue] = runtime::make_channel<fs::path>();
    // Trimming hands freed heap back to the system first, so that the starting resident size is as
    // low as it can be.
    malloc_trim(0);
    // The peak must be reset here, or VmHWM could report an earlier high point instead of the
    // scan's own peak.
    if (!reset_peak_memory()) return print_failure(name, "cannot reset the peak of /proc/self");
    const std::uint64_t before = process_memory("VmRSS");
    sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay);
    const std::uint64_t peak = process_memory("VmHWM");

    std::size_t queued = 0;
    while (queue.try_recv()) ++queued;
    if (queued != static_cast<std::size_t>(kFiles)) return print_failure(name, fmt::format("{} paths queued", queued));
    // For example, a growth of 40,000,000 between the two readings gives 400 B/path, which is
    // under the 500 goal.
    const double per_path = static_cast<double>(peak - before) / kFiles;
    print_row({name, fmt::format("{:.0f} B/path", per_path), "goal 500 B/path", per_path / 500, "< 1", per_path < 500});
}

}  // namespace velnor::bench
