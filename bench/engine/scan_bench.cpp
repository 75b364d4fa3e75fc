// The initial scan over 100,000 files in 100 folders: lookups per second
// when every file is recorded, and the memory each queued path holds while
// every file is unrecorded and nothing drains the queue.
#include <malloc.h>

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "src/sync/download.h"
#include "src/sync/state.h"
#include "src/sync/tasks.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr sync::Timings kNoDelay{.scan_delay = std::chrono::milliseconds(0)};

void make_tree(const fs::path& folder) {
    for (int f = 0; f < kFolders; ++f) {
        const fs::path dir = folder / fmt::format("d{:03}", f);
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(dir / fmt::format("f{:04}.dat", i));
    }
}

std::expected<void, std::string> record_all(sync::SyncState& state, const fs::path& folder) {
    return state.db->with_lock([&](sync::Database& db) -> std::expected<void, std::string> {
        if (auto begun = db.execute_batch("BEGIN"); !begun) return begun;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            // Size and modification time as the push records them, so the scan finds each file unchanged.
            auto statement = db.prepare(
                "INSERT INTO sync_state (local_path, remote_uid, size, mtime_local) VALUES (?1, ?1, ?2, ?3)");
            if (!statement) return std::unexpected(statement.error());
            if (auto bound = statement->bind_text(1, entry.path().string()); !bound) return bound;
            if (auto bound = statement->bind_int64(2, static_cast<std::int64_t>(entry.file_size())); !bound) return bound;
            if (auto bound = statement->bind_int64(3, sync::file_mtime_secs(entry.path())); !bound) return bound;
            if (auto done = statement->step(); !done) return std::unexpected(done.error());
        }
        return db.execute_batch("COMMIT");
    });
}

// The floor the database sets: the same lookups, one autocommit statement
// each, straight on SQLite with no walk around them.
std::expected<double, std::string> raw_lookup_seconds(const fs::path& database, const fs::path& folder) {
    std::vector<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) keys.push_back(entry.path().string());
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return std::unexpected(std::string("cannot open the database"));
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
    int found = 0;
    const double seconds = time_seconds([&] {
        for (const auto& key : keys) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(connection.get(), "SELECT 1 FROM sync_state WHERE local_path = ?1", -1, &statement,
                               nullptr);
            sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) ++found;
            sqlite3_finalize(statement);
        }
    });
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
        auto [sender, queue] = runtime::make_channel<fs::path>();
        best = std::min(best, time_seconds([&] { sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay); }));
        if (queue.try_recv()) return print_failure(name, "a recorded file was queued");
    }
    auto raw = raw_lookup_seconds(temp.path() / "data" / "sync_state.db", folder);
    if (!raw) return print_failure(name, raw.error());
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

    auto [sender, queue] = runtime::make_channel<fs::path>();
    malloc_trim(0);
    if (!reset_peak_memory()) return print_failure(name, "cannot reset the peak of /proc/self");
    const std::uint64_t before = process_memory("VmRSS");
    sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay);
    const std::uint64_t peak = process_memory("VmHWM");

    std::size_t queued = 0;
    while (queue.try_recv()) ++queued;
    if (queued != static_cast<std::size_t>(kFiles)) return print_failure(name, fmt::format("{} paths queued", queued));
    const double per_path = static_cast<double>(peak - before) / kFiles;
    print_row({name, fmt::format("{:.0f} B/path", per_path), "goal 500 B/path", per_path / 500, "< 1", per_path < 500});
}

}  // namespace velnor::bench
