// Initial sync of 2,000 files of 16 KiB in 20 folders: the engine's scan and
// watch-and-push tasks against a plain client that sends the same requests
// (per file: list the root, create the folder the first time, upload).
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "bench/engine/plain_client.h"
#include "src/sync/commands.h"
#include "src/sync/state.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// 20 folders of 100 files gives 2,000 files of 16,384 bytes each; each side keeps its best of two
// rounds.
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileSize = 16 * 1024;
constexpr int kRounds = 2;

std::vector<fs::path> make_tree(const fs::path& root) {
    std::vector<fs::path> files;
    for (int folder = 0; folder < kFolders; ++folder) {
        const fs::path dir = root / fmt::format("d{:02}", folder);
        fs::create_directories(dir);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            files.push_back(dir / fmt::format("f{:03}.bin", file));
            // The seed folder * 1000 + file is different for every file, because file stays below
            // 1000.
            write_file(files.back(), kFileSize, static_cast<std::uint64_t>(folder * 1000 + file));
        }
    }
    return files;
}

// Seconds from the start of both tasks to the last push; negative on failure.
double engine_run(const fs::path& folder, const fs::path& data, std::string& error) {
    // Each run starts its own service, so in every round the engine uploads into an empty remote.
    test_service::TestService service;
    if (auto started = service.start(); !started) {
        error = started.error();
        return -1;
    }
    auto counter = std::make_shared<CountingEmitter>();
    // The pull never comes within the measure: a stop cuts its first wait short.
    const sync::Timings timings{.pull_first_wait = std::chrono::hours(1),
                                .scan_delay = std::chrono::milliseconds(0),
                                .stop_check = std::chrono::milliseconds(50)};
    auto state = sync::create_sync_state_in(counter, data, timings);
    if (!state) {
        error = state.error();
        return -1;
    }

    bool pushed = false;
    // The time runs from sync_start until one push has been counted for each file, and it includes
    // stopping and joining the run. With pull_first_wait set to an hour, no pull runs inside it.
    const double seconds = time_seconds([&] {
        if (auto started = sync::sync_start(*state, {true, folder.string(), service.base_url(), service.token_for_account()});
            !started) {
            error = started.error();
            return;
        }
        // If this returns false, the run returns -1 and the row reports the error.
        pushed = counter->wait_for_pushes(kFolders * kFilesPerFolder, error);
        sync::sync_stop(*state);
        // Joining makes sure no task from this round is still running when the next one starts.
        sync::latest_run(*state)->join();
    });
    return pushed ? seconds : -1;
}

// Parses without throwing, and returns the uid of the first folder entry with this name. It
// returns nullopt when the body is not JSON or no entry matches.
std::optional<std::string> folder_uid(const std::string& listing, const std::string& name) {
    const auto parsed = nlohmann::json::parse(listing, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    for (const auto& entry : parsed.value("files", nlohmann::json::array())) {
        if (entry.value("type", "") == "folder" && entry.value("name", "") == name) return entry.value("uid", "");
    }
    return std::nullopt;
}

double plain_run(const std::vector<fs::path>& files, std::string& error) {
    test_service::TestService service;
    if (auto started = service.start(); !started) {
        error = started.error();
        return -1;
    }
    PlainClient client(service.base_url(), service.token_for_account());
    bool ok = true;
    const double seconds = time_seconds([&] {
        for (const auto& path : files) {
            const std::string folder = path.parent_path().filename().string();
            // The root is listed again for every file, as the comment at the top describes, so the
            // baseline pays the same per-file listing as the engine.
            const auto listing = client.get("/api/drive/files");
            auto parent = folder_uid(listing.body, folder);
            // Only the first file of each folder creates that folder; after that, the listing
            // finds it.
            if (!parent) {
                const auto created =
                    client.post_json("/api/drive/files", nlohmann::json{{"name", folder}, {"parentId", nullptr}}.dump());
                parent = nlohmann::json::parse(created.body, nullptr, false).value("uid", "");
            }
            std::ifstream in(path, std::ios::binary);
            // The whole 16 KiB file is read into memory before the upload.
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            const auto uploaded = client.post_file("/api/drive/files", path.filename().string(), content, parent);
            // The service may answer a created upload with either 200 or 201.
            if (uploaded.status != 200 && uploaded.status != 201) {
                ok = false;
                error = fmt::format("upload answered {}", uploaded.status);
                return;
            }
        }
    });
    return ok ? seconds : -1;
}

}  // namespace

void run_push_bench() {
    const char* name = "push: initial sync, 2,000 x 16 KiB in 20 folders";
    TempFolder temp;
    const auto files = make_tree(temp.path() / "sync");
    double engine = 1e9, plain = 1e9;
    std::string error;
    for (int round = 0; round < kRounds; ++round) {
        // Each round gets its own data folder so the engine starts with an empty database, while
        // the sync tree stays the same in every round.
        const double e = engine_run(temp.path() / "sync", temp.path() / fmt::format("data{}", round), error);
        if (e < 0) return print_failure(name, error);
        const double p = plain_run(files, error);
        if (p < 0) return print_failure(name, error);
        engine = std::min(engine, e);
        plain = std::min(plain, p);
    }
    // For example, engine 5 s against plain 4 s gives a ratio of exactly 1.25, which passes.
    const double ratio = engine / plain;
    print_row({name, fmt::format("{:.2f} s", engine), fmt::format("{:.2f} s", plain), ratio, "<= 1.25", ratio <= 1.25});
}

}  // namespace velnor::bench
