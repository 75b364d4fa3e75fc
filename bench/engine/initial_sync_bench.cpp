// An initial sync in both directions: FILES remote files in FOLDERS remote
// folders to download and FILES local files in FOLDERS other local folders to
// upload, with the engine's three tasks against the floor of requests that
// such a sync needs (one listing per remote folder and the root, one
// creation per local folder, one upload per local file, a detail and a
// content per remote file), sent one after the other by a plain client doing
// the same local work (write or read and hash each file, one row each).
// Both the requests and the time are compared, best of --rounds=N (2).
// Sizes: --files=N (on each side, 5,000) --folders=N (on each side, 50).
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "bench/engine/plain_client.h"
#include "src/sync/commands.h"
#include "src/sync/state.h"
#include "src/sync/sync_table.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// The same goal holds for both rows, the ratio of requests and the ratio of time.
constexpr double kGoal = 1.10;
// Each file holds 1 KiB, on both sides.
constexpr std::size_t kFileSize = 1024;

struct Size {
    long files;    // on each side
    long folders;  // on each side
};

// Counts the engine's uploads and downloads, and the first error.
class SyncCounter : public sync::EventEmitter {
public:
    // A payload that is not an object counts as having no kind. Pushes and pulls are counted
    // apart, and only the first error is kept.
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        const std::string kind = payload.is_object() ? payload.value("kind", "") : "";
        if (event == "sync:activity" && kind == "push") ++pushes_;
        if (event == "sync:activity" && kind == "pull") ++pulls_;
        if (event == "sync:error" && first_error_.empty()) first_error_ = payload.dump();
        changed_.notify_all();
    }
    // Returns once both counts are reached or an error has come in, with false and that error's
    // payload when it is the error.
    bool wait_for(long pushes, long pulls, std::string& error) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (pushes_ >= pushes && pulls_ >= pulls) || !first_error_.empty(); });
        error = first_error_;
        return first_error_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long pushes_ = 0;
    long pulls_ = 0;
    std::string first_error_;
};

// The r and l prefixes keep the remote folders' names apart from the local ones, so the root holds
// both sets after the sync.
std::string remote_folder(long f) { return fmt::format("r{:03}", f); }
std::string local_folder(long f) { return fmt::format("l{:03}", f); }

// The seed as 16 hex digits, then one letter up to 1024 bytes: seed 27 gives "000000000000001b"
// followed by 1008 'b's.
std::string content_of(std::uint64_t seed) {
    std::string bytes = fmt::format("{:016x}", seed);
    bytes.resize(kFileSize, static_cast<char>('a' + seed % 26));
    return bytes;
}

void fill_service(test_service::TestService& service, const Size& size) {
    // Integer division drops the remainder: 5000 files in 50 folders gives 100 each, but 130 in 50
    // gives 2 each and 30 files are never made.
    const long per_folder = size.files / size.folders;
    for (long f = 0; f < size.folders; ++f) {
        const std::string uid = service.add_folder("", remote_folder(f));
        for (long i = 0; i < per_folder; ++i)
            service.add_file(uid, fmt::format("d{:05}.bin", i), content_of(static_cast<std::uint64_t>(f * 100000 + i)));
    }
}

void fill_local(const fs::path& folder, const Size& size) {
    const long per_folder = size.files / size.folders;
    for (long f = 0; f < size.folders; ++f) {
        const fs::path dir = folder / local_folder(f);
        fs::create_directories(dir);
        for (long i = 0; i < per_folder; ++i)
            write_file(dir / fmt::format("u{:05}.bin", i), kFileSize, static_cast<std::uint64_t>(f * 100000 + i + 7));
    }
}

// A time of -1 marks a failed run, which is also what a default Outcome holds.
struct Outcome {
    double seconds = -1;
    std::size_t requests = 0;
};

Outcome engine_sync(const Size& size, const fs::path& root, std::string& error) {
    test_service::TestService service;
    if (auto started = service.start(); !started) {
        error = started.error();
        return {};
    }
    fill_service(service, size);
    const fs::path folder = root / "sync";
    fill_local(folder, size);
    // Clearing here keeps the requests that filled the service out of the count.
    service.clear_requests();

    auto counter = std::make_shared<SyncCounter>();
    // One pass: the folders the push resolves stay trusted through the measure.
    const sync::Timings timings{.pull_first_wait = std::chrono::milliseconds(0),
                                .pull_interval = std::chrono::hours(1),
                                .scan_delay = std::chrono::milliseconds(0),
                                .stop_check = std::chrono::milliseconds(50)};
    auto state = sync::create_sync_state_in(counter, root / "data", timings);
    if (!state) {
        error = state.error();
        return {};
    }
    // per_side is the number of files that were made, not the number asked for: 130 files in 50
    // folders gives 100.
    const long per_side = size.files / size.folders * size.folders;
    bool synced = false;
    Outcome outcome;
    outcome.seconds = time_seconds([&] {
        if (auto started = sync::sync_start(*state, {true, folder.string(), service.base_url(), service.token_for_account()});
            !started) {
            error = started.error();
            return;
        }
        // Waits for one push per local file and one pull per remote file, or the first error.
        synced = counter->wait_for(per_side, per_side, error);
        // The count is taken before the stop, so the requests sent while stopping are left out.
        outcome.requests = service.requests().size();
        sync::sync_stop(*state);
        sync::latest_run(*state)->join();
    });
    // A run that did not finish returns the default Outcome, time -1.
    if (!synced) return {};
    return outcome;
}

// One plain connection, the table's own upserts, each prepared, stepped once
// and finalised per row.
class Rows {
public:
    // When the open fails, db_ stays empty and every later upsert returns false.
    explicit Rows(const fs::path& file) {
        if (auto db = sync::Database::open(file.native())) db_.emplace(std::move(*db));
    }
    // The row takes the uid, version and update time from the folder listing's entry, with a local
    // time of 0.
    bool downloaded(const std::string& path, const nlohmann::json& entry, const std::string& hash, std::int64_t size) {
        if (!db_) return false;
        const std::string uid = entry.value("uid", "");
        const std::string updated_at = entry.value("updatedAt", "");
        return sync::sync_table::upsert_downloaded(*db_, {.local_path = path,
                                                          .remote_uid = uid,
                                                          .hash_sha256 = hash,
                                                          .size = size,
                                                          .mtime_local = 0,
                                                          .version_remote = entry.value("version", 0),
                                                          .updated_at_remote = updated_at})
            .has_value();
    }
    bool uploaded(const std::string& path, const std::string& uid, const std::string& hash, std::int64_t size) {
        if (!db_) return false;
        return sync::sync_table::upsert_uploaded(
                   *db_, {.local_path = path, .remote_uid = uid, .hash_sha256 = hash, .size = size, .mtime_local = 0})
            .has_value();
    }

private:
    std::optional<sync::Database> db_;
};

// Gives two lowercase hex digits per digest byte, 64 characters in all.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A body that does not parse gives a discarded value instead of an exception.
nlohmann::json parsed(const PlainResponse& response) { return nlohmann::json::parse(response.body, nullptr, false); }

Outcome floor_sync(const Size& size, const fs::path& root, std::string& error) {
    test_service::TestService service;
    if (auto started = service.start(); !started) {
        error = started.error();
        return {};
    }
    fill_service(service, size);
    const fs::path folder = root / "sync";
    fill_local(folder, size);
    service.clear_requests();
    // The state is created before Rows opens the database file in the data folder.
    auto state = sync::create_sync_state_in(nullptr, root / "data");
    if (!state) {
        error = state.error();
        return {};
    }
    Rows rows(root / "data" / sync::kDatabaseFileName);
    PlainClient client(service.base_url(), service.token_for_account());
    const std::string base = service.base_url();
    bool ok = true;
    // fail sets the error; returning its result from the timed lambda ends the measured work at
    // once.
    auto fail = [&](std::string why) {
        ok = false;
        error = std::move(why);
    };
    Outcome outcome;
    outcome.seconds = time_seconds([&] {
        // Down: the root, each remote folder once, a detail and a content per file.
        const auto top = parsed(client.get("/api/drive/files"));
        for (const auto& entry : top.value("files", nlohmann::json::array())) {
            if (entry.value("type", "") != "folder") continue;
            const fs::path dir = folder / entry.value("name", "");
            fs::create_directories(dir);
            const auto listing = parsed(client.get("/api/drive/files?parentId=" + entry.value("uid", "")));
            for (const auto& file : listing.value("files", nlohmann::json::array())) {
                const std::string uid = file.value("uid", "");
                const auto detail = parsed(client.get("/api/drive/files/" + uid));
                std::string url = detail.is_object() ? detail.value("downloadUrl", "") : "";
                // The download address has to begin with the service's address, and the rest of it
                // is the path given to the plain client.
                if (!url.starts_with(base)) return fail("no download address");
                const auto content = client.get(url.substr(base.size()));
                if (content.status != 200) return fail(fmt::format("content answered {}", content.status));
                const fs::path path = dir / file.value("name", "");
                std::ofstream(path, std::ios::binary) << content.body;
                if (!rows.downloaded(path.string(), file, sha256_hex(content.body),
                                     static_cast<std::int64_t>(content.body.size())))
                    return fail("the download's row failed");
            }
        }
        // Up: each local folder made once, then its files, read, hashed, uploaded and recorded.
        for (long f = 0; f < size.folders; ++f) {
            // One creation per local folder, at the root, before its files are uploaded into it.
            const auto created = parsed(client.post_json(
                "/api/drive/files", nlohmann::json{{"name", local_folder(f)}, {"parentId", nullptr}}.dump()));
            const std::string parent = created.is_object() ? created.value("uid", "") : "";
            if (parent.empty()) return fail("the folder's answer holds no uid");
            // The directory is read in whatever order the file system lists it.
            for (const auto& item : fs::directory_iterator(folder / local_folder(f))) {
                std::ifstream in(item.path(), std::ios::binary);
                const std::string content{std::istreambuf_iterator<char>(in), {}};
                const std::string hash = sha256_hex(content);
                const auto record = parsed(client.post_file("/api/drive/files", item.path().filename().string(), content, parent));
                // The uid is read at the top of the answer, or from an object under "file", or is
                // empty when the answer is not an object.
                const std::string uid = record.is_object() ? (record.contains("uid") ? record.value("uid", "")
                                                              : record.value("file", nlohmann::json::object()).value("uid", ""))
                                                           : "";
                if (uid.empty()) return fail("the upload's answer holds no uid");
                if (!rows.uploaded(item.path().string(), uid, hash, static_cast<std::int64_t>(content.size())))
                    return fail("the upload's row failed");
            }
        }
    });
    // Counted after the measure, so a run that failed partway still reports how far it got.
    outcome.requests = service.requests().size();
    if (!ok) return {};
    return outcome;
}

}  // namespace

void run_initial_sync_floor_bench() {
    // The defaults are 5,000 files and 50 folders on each side.
    const Size size{flag_value("files", 5000), flag_value("folders", 50)};
    const std::string name = fmt::format("floor initial sync: {} + {} files in {} + {} folders", size.files, size.files,
                                         size.folders, size.folders);
    // Also turns away fewer files than folders, which would give folders of no files and a
    // per_side of 0.
    if (size.files <= 0 || size.folders <= 0 || size.files < size.folders)
        return print_failure(name, "--files and --folders must be positive, with at least one file per folder");
    const long per_side = size.files / size.folders * size.folders;
    // One root listing, a listing per remote folder, a creation per local folder, an upload per
    // local file, and a detail and a content per remote file: the defaults give 1 + 50 + 50 + 5000
    // + 10000 = 15101.
    const std::size_t needed = static_cast<std::size_t>(1 + size.folders + size.folders + per_side + 2 * per_side);

    double engine = 1e9, floor = 1e9;
    std::size_t engine_requests = 0, floor_requests = 0;
    std::string error;
    // A value below one still runs one round.
    const long rounds = std::max(1L, flag_value("rounds", 2));
    for (long round = 0; round < rounds; ++round) {
        // Each round gets a new temporary folder, so both sides start again from new services and
        // new local files.
        TempFolder temp;
        const Outcome e = engine_sync(size, temp.path() / "engine", error);
        if (e.seconds < 0) return print_failure(name, error);
        const Outcome f = floor_sync(size, temp.path() / "floor", error);
        if (f.seconds < 0) return print_failure(name, error);
        // The floor has to send exactly the requests it is meant to, or its time would not be the
        // floor of that sync.
        if (f.requests != needed) return print_failure(name, fmt::format("the floor sent {} requests, not {}", f.requests, needed));
        engine = std::min(engine, e.seconds);
        floor = std::min(floor, f.seconds);
        // Time keeps the best round, while requests keep the engine's worst round.
        engine_requests = std::max(engine_requests, e.requests);
        floor_requests = f.requests;
    }
    // 16000 engine requests against a floor of 15101 gives about 1.06, which meets the goal of
    // 1.10.
    const double by_requests = static_cast<double>(engine_requests) / static_cast<double>(floor_requests);
    print_row({name + ", requests", fmt::format("{}", engine_requests), fmt::format("floor {}", floor_requests),
               by_requests, fmt::format("<= {:.2f}", kGoal), by_requests <= kGoal});
    const double by_time = engine / floor;
    print_row({name + ", time", fmt::format("{:.2f} s", engine), fmt::format("floor {:.2f} s", floor), by_time,
               fmt::format("<= {:.2f}", kGoal), by_time <= kGoal});
}

}  // namespace velnor::bench
