// A pull pass over 10,000 unchanged remote files in 100 folders against the
// plain client fetching the same 101 listings and nothing else.
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "bench/engine/plain_client.h"
#include "src/sync/pull.h"
#include "src/sync/state.h"
#include "src/sync/sync_table.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// 100 folders of 100 files gives 10,000 files, and one pass should make 101 requests: the root
// listing plus one listing per folder.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;

// Remote tree, local files and rows that say every file is up to date.
std::expected<void, std::string> prepare(test_service::TestService& service, sync::SyncState& state,
                                         const fs::path& folder) {
    // One transaction wraps all 10,000 row writes so that no write commits on its own; the lock is
    // taken again for each statement rather than held across the loop.
    auto begun = state.db->with_lock([](sync::Database& db) { return db.execute_batch("BEGIN"); });
    if (!begun) return begun;
    for (int f = 0; f < kFolders; ++f) {
        const std::string name = fmt::format("d{:03}", f);
        const std::string uid = service.add_folder("", name);
        fs::create_directories(folder / name);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const std::string file = fmt::format("f{:03}.txt", i);
            // The file holds "x" on both sides, and its row records size 1 with the remote version
            // and update time, so the pass sees the file as unchanged and has nothing to download.
            const auto item = service.item(service.add_file(uid, file, "x"));
            const fs::path local = folder / name / file;
            // The temporary stream is flushed and closed at the end of this statement, before the
            // row is written.
            std::ofstream(local) << "x";
            auto stored = state.db->with_lock([&](sync::Database& db) {
                return sync::sync_table::write_row(db, {.local_path = local,
                                                        .remote_uid = item->uid,
                                                        .hash_sha256 = "",
                                                        .size = 1,
                                                        .mtime_local = 0,
                                                        .version_remote = item->version,
                                                        .updated_at_remote = item->updated_at});
            });
            if (!stored) return stored;
        }
    }
    return state.db->with_lock([](sync::Database& db) { return db.execute_batch("COMMIT"); });
}

}  // namespace

void run_pull_bench() {
    const char* name = "pull: pass over 10,000 unchanged files";
    TempFolder temp;
    test_service::TestService service;
    if (auto started = service.start(); !started) return print_failure(name, started.error());
    auto state = sync::create_sync_state_in(std::make_shared<CountingEmitter>(), temp.path() / "data");
    if (!state) return print_failure(name, state.error());
    const fs::path folder = temp.path() / "sync";
    // The settings name the sync folder, the service URL and the account token, which
    // make_sync_context then uses.
    state->settings->store({true, folder.string(), service.base_url(), service.token_for_account()});
    if (auto prepared = prepare(service, *state, folder); !prepared) return print_failure(name, prepared.error());
    const auto context = sync::make_sync_context(*state);
    PlainClient client(service.base_url(), service.token_for_account());

    // Both sides keep their best round; the 1e9 start makes sure the first round always sets the
    // figure.
    double engine = 1e9, plain = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        // The request log is cleared each round, so the count below covers only this pass.
        service.clear_requests();
        std::expected<void, std::string> pass;
        engine = std::min(engine, time_seconds([&] { pass = sync::pull_folder(context, std::nullopt, folder); }));
        if (!pass) return print_failure(name, pass.error());
        // More than 101 requests would mean the pass did some work besides listing, which would
        // make the comparison with the plain side unfair.
        if (service.requests().size() != kFolders + 1) return print_failure(name, "the pass did more than list");

        // The plain side parses the root listing and lists each folder entry, with no database or
        // records; a body that is not JSON throws here.
        plain = std::min(plain, time_seconds([&] {
            const auto root = nlohmann::json::parse(client.get("/api/drive/files").body);
            for (const auto& entry : root["files"]) {
                if (entry["type"] == "folder") client.get("/api/drive/files?parentId=" + entry["uid"].get<std::string>());
            }
        }));
    }
    // For example, engine 0.65 s against plain 0.5 s gives a ratio of 1.3, which still passes.
    const double ratio = engine / plain;
    print_row({name, fmt::format("{:.3f} s", engine), fmt::format("{:.3f} s", plain), ratio, "<= 1.3", ratio <= 1.3});
}

}  // namespace velnor::bench
