// The engine against the least its own rules allow: the same HTTP requests
// and the same SQLite statements, each prepared when run, stepped once in
// autocommit with SQLite's default journal and finalised, on one plain
// connection, with nothing else around them (no cells, no events, no pool,
// no logging). What the engine spends above this is its own.
#include <ftw.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/engine/bench_support.h"
#include "bench/engine/benches.h"
#include "bench/engine/plain_client.h"
#include "src/sync/commands.h"
#include "src/sync/pull.h"
#include "src/sync/state.h"
#include "src/sync/tasks.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 1.10;
constexpr sync::Timings kNoDelay{.scan_delay = std::chrono::milliseconds(0)};

// One plain connection opened the way the engine opens its own.
class Connection {
public:
    explicit Connection(const fs::path& file) {
        sqlite3* raw = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(file.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(raw);
            raw = nullptr;
        }
        db_.reset(raw);
        if (db_) {
            sqlite3_extended_result_codes(db_.get(), 1);
            sqlite3_busy_timeout(db_.get(), 5000);
        }
    }
    explicit operator bool() const { return db_ != nullptr; }

    // Prepares, binds the texts and integers in order, steps once, finalises.
    // Returns the first column of the row as text (empty when there is no row)
    // or nullopt when a call failed.
    template <typename... Values>
    std::optional<std::string> run(const char* sql, const Values&... values) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
        int index = 0;
        (bind(raw, ++index, values), ...);
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return std::string();
        if (rc != SQLITE_ROW) return std::nullopt;
        const auto* text = sqlite3_column_text(raw, 0);
        return text ? std::string(reinterpret_cast<const char*>(text)) : std::string("\x01");
    }

private:
    static void bind(sqlite3_stmt* statement, int index, const std::string& text) {
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    static void bind(sqlite3_stmt* statement, int index, std::int64_t number) {
        sqlite3_bind_int64(statement, index, number);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct WalkedFile {
    std::string path;
    std::int64_t size;
    std::int64_t mtime;  // whole seconds, as the engine records them
};

// The files below `folder` in the order the file system lists them, as the
// engine's own walk visits them, with the status nftw has already taken.
std::vector<WalkedFile> walk_files(const fs::path& folder) {
    static thread_local std::vector<WalkedFile>* into = nullptr;
    std::vector<WalkedFile> files;
    into = &files;
    ::nftw(
        folder.c_str(),
        [](const char* path, const struct stat* status, int type, struct FTW*) {
            if (type == FTW_F)
                into->push_back({path, static_cast<std::int64_t>(status->st_size),
                                 static_cast<std::int64_t>(status->st_mtim.tv_sec)});
            return 0;
        },
        64, FTW_PHYS);
    return files;
}

void print_floor_row(const std::string& name, double engine, double floor) {
    const double ratio = engine / floor;
    print_row({name, fmt::format("{:.3f} s", engine), fmt::format("floor {:.3f} s", floor), ratio,
               fmt::format("<= {:.2f}", kGoal), ratio <= kGoal});
}

// ---- scan: 100,000 recorded files, a walk, a status and one lookup each ------

constexpr int kScanFolders = 100;
constexpr int kScanFilesPerFolder = 1000;

void run_scan_floor() {
    const std::string name = "floor scan: 100,000 recorded files";
    TempFolder temp;
    const fs::path folder = temp.path() / "sync";
    for (int f = 0; f < kScanFolders; ++f) {
        const fs::path dir = folder / fmt::format("d{:03}", f);
        fs::create_directories(dir);
        for (int i = 0; i < kScanFilesPerFolder; ++i) std::ofstream(dir / fmt::format("f{:04}.dat", i));
    }
    auto state = sync::create_sync_state_in(nullptr, temp.path() / "data", kNoDelay);
    if (!state) return print_failure(name, state.error());
    Connection db(temp.path() / "data" / "sync_state.db");
    if (!db) return print_failure(name, "cannot open the database");
    db.run("BEGIN");
    // Size and time as the push records them, so the scan finds every file unchanged.
    for (const auto& file : walk_files(folder))
        db.run("INSERT INTO sync_state (local_path, remote_uid, size, mtime_local) VALUES (?1, ?1, ?2, ?3)", file.path,
               file.size, file.mtime);
    db.run("COMMIT");

    double engine = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto [sender, queue] = runtime::make_channel<fs::path>();
        engine = std::min(engine, time_seconds([&] { sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay); }));
        if (queue.try_recv()) return print_failure(name, "a recorded file was queued");

        int unrecorded = 0;
        floor = std::min(floor, time_seconds([&] {
            for (const auto& file : walk_files(folder)) {
                const auto row = db.run("SELECT 1 FROM sync_state WHERE local_path = ?1 AND size = ?2 AND mtime_local = ?3",
                                        file.path, file.size, file.mtime);
                if (!row || row->empty()) ++unrecorded;
            }
        }));
        if (unrecorded != 0) return print_failure(name, "the floor missed rows");
    }
    print_floor_row(name, engine, floor);
}

// ---- pull: 10,000 unchanged remote files in 100 folders -----------------------

constexpr int kPullFolders = 100;
constexpr int kPullFilesPerFolder = 100;

void run_pull_floor() {
    const std::string name = "floor pull: 10,000 unchanged files";
    TempFolder temp;
    test_service::TestService service;
    if (auto started = service.start(); !started) return print_failure(name, started.error());
    auto state = sync::create_sync_state_in(std::make_shared<CountingEmitter>(), temp.path() / "data");
    if (!state) return print_failure(name, state.error());
    const fs::path folder = temp.path() / "sync";
    state->settings->store({true, folder.string(), service.base_url(), service.token_for_account()});
    Connection db(temp.path() / "data" / "sync_state.db");
    if (!db) return print_failure(name, "cannot open the database");
    db.run("BEGIN");
    for (int f = 0; f < kPullFolders; ++f) {
        const std::string folder_name = fmt::format("d{:03}", f);
        const std::string uid = service.add_folder("", folder_name);
        fs::create_directories(folder / folder_name);
        for (int i = 0; i < kPullFilesPerFolder; ++i) {
            const std::string file = fmt::format("f{:03}.txt", i);
            const auto item = service.item(service.add_file(uid, file, "x"));
            const fs::path local = folder / folder_name / file;
            std::ofstream(local) << "x";
            db.run("INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
                   "updated_at_remote) VALUES (?1, ?2, '', 1, 0, ?3, ?4)",
                   local.string(), item->uid, static_cast<std::int64_t>(item->version), item->updated_at);
        }
    }
    db.run("COMMIT");
    const auto context = sync::make_sync_context(*state);
    PlainClient client(service.base_url(), service.token_for_account());

    // The floor's pass: list, parse, make each folder, and for each file the
    // engine's lookup by uid and a stat of the local file.
    std::function<bool(const std::string&, const fs::path&)> pass = [&](const std::string& target, const fs::path& local) {
        const auto listing = nlohmann::json::parse(client.get(target).body, nullptr, false);
        if (listing.is_discarded()) return false;
        for (const auto& entry : listing.value("files", nlohmann::json::array())) {
            const std::string entry_name = entry.value("name", "");
            const fs::path path = local / entry_name;
            if (entry.value("type", "") == "folder") {
                std::error_code ignored;
                fs::create_directories(path, ignored);
                if (!pass("/api/drive/files?parentId=" + entry.value("uid", ""), path)) return false;
                continue;
            }
            const auto row = db.run("SELECT version_remote, updated_at_remote FROM sync_state WHERE remote_uid = ?1",
                                    entry.value("uid", ""));
            struct stat status {};
            if (!row || row->empty() || ::stat(path.c_str(), &status) != 0) return false;
        }
        return true;
    };

    double engine = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        service.clear_requests();
        std::expected<void, std::string> engine_pass;
        engine = std::min(engine, time_seconds([&] { engine_pass = sync::pull_folder(context, std::nullopt, folder); }));
        if (!engine_pass) return print_failure(name, engine_pass.error());
        if (service.requests().size() != kPullFolders + 1) return print_failure(name, "the pass did more than list");

        bool ok = true;
        floor = std::min(floor, time_seconds([&] { ok = pass("/api/drive/files", folder); }));
        if (!ok) return print_failure(name, "the floor's pass failed");
    }
    print_floor_row(name, engine, floor);
}

// ---- push: initial sync of 2,000 files of 16 KiB in 20 folders -----------------

constexpr int kPushFolders = 20;
constexpr int kPushFilesPerFolder = 100;
constexpr std::size_t kPushFileSize = 16 * 1024;

// Seconds from the start of the scan and watch-and-push tasks to the last push.
double engine_push(const fs::path& folder, const fs::path& data, std::string& error) {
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
    const double seconds = time_seconds([&] {
        if (auto started = sync::sync_start(*state, {true, folder.string(), service.base_url(), service.token_for_account()});
            !started) {
            error = started.error();
            return;
        }
        pushed = counter->wait_for_pushes(kPushFolders * kPushFilesPerFolder, error);
        sync::sync_stop(*state);
        sync::latest_run(*state)->join();
    });
    return pushed ? seconds : -1;
}

std::optional<std::string> folder_uid(const std::string& listing, const std::string& name) {
    const auto parsed = nlohmann::json::parse(listing, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    for (const auto& entry : parsed.value("files", nlohmann::json::array())) {
        if (entry.value("type", "") == "folder" && entry.value("name", "") == name) return entry.value("uid", "");
    }
    return std::nullopt;
}

// Per file, in the engine's order: the scan's lookup, read, hash, the push's
// lookup, list the root, create the folder the first time, upload, upsert.
double floor_push(const fs::path& folder, const fs::path& data, std::string& error) {
    test_service::TestService service;
    if (auto started = service.start(); !started) {
        error = started.error();
        return -1;
    }
    auto state = sync::create_sync_state_in(nullptr, data, kNoDelay);
    if (!state) {
        error = state.error();
        return -1;
    }
    Connection db(data / "sync_state.db");
    if (!db) {
        error = "cannot open the database";
        return -1;
    }
    PlainClient client(service.base_url(), service.token_for_account());
    bool ok = true;
    const double seconds = time_seconds([&] {
        for (const auto& walked : walk_files(folder)) {
            const std::string& file = walked.path;
            if (auto row = db.run("SELECT 1 FROM sync_state WHERE local_path = ?1", file); !row || !row->empty()) {
                ok = false;
                error = "the scan's lookup failed";
                return;
            }
            const fs::path path(file);
            const std::string content = read_file(path);
            const std::string hash = sha256_hex(content);
            struct stat info {};
            ::stat(path.c_str(), &info);
            db.run("SELECT remote_uid, hash_sha256 FROM sync_state WHERE local_path = ?1", file);
            const std::string folder_name = path.parent_path().filename().string();
            auto parent = folder_uid(client.get("/api/drive/files").body, folder_name);
            if (!parent) {
                const auto created = client.post_json(
                    "/api/drive/files", nlohmann::json{{"name", folder_name}, {"parentId", nullptr}}.dump());
                parent = nlohmann::json::parse(created.body, nullptr, false).value("uid", "");
            }
            const auto uploaded = client.post_file("/api/drive/files", path.filename().string(), content, parent);
            const auto record = nlohmann::json::parse(uploaded.body, nullptr, false);
            if ((uploaded.status != 200 && uploaded.status != 201) || record.is_discarded()) {
                ok = false;
                error = fmt::format("upload answered {}", uploaded.status);
                return;
            }
            const std::string uid = record.contains("uid") ? record.value("uid", "")
                                                           : record.value("file", nlohmann::json::object()).value("uid", "");
            if (uid.empty()) {
                ok = false;
                error = "the upload's answer holds no uid";
                return;
            }
            const auto upserted = db.run(
                "INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, kind)\n"
                "                 VALUES (?1, ?2, ?3, ?4, ?5, 'file')\n"
                "                 ON CONFLICT(local_path) DO UPDATE SET remote_uid=excluded.remote_uid, "
                "hash_sha256=excluded.hash_sha256, size=excluded.size, mtime_local=excluded.mtime_local",
                file, uid, hash, static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(info.st_mtime));
            if (!upserted) {
                ok = false;
                error = "the upsert failed";
                return;
            }
        }
    });
    return ok ? seconds : -1;
}

void run_push_floor() {
    const std::string name = "floor push: 2,000 x 16 KiB in 20 folders";
    TempFolder temp;
    const fs::path folder = temp.path() / "sync";
    for (int f = 0; f < kPushFolders; ++f) {
        const fs::path dir = folder / fmt::format("d{:02}", f);
        fs::create_directories(dir);
        for (int i = 0; i < kPushFilesPerFolder; ++i) {
            write_file(dir / fmt::format("f{:03}.bin", i), kPushFileSize, static_cast<std::uint64_t>(f * 1000 + i));
        }
    }
    double engine = 1e9, floor = 1e9;
    std::string error;
    for (int round = 0; round < 2; ++round) {
        const double e = engine_push(folder, temp.path() / fmt::format("engine{}", round), error);
        if (e < 0) return print_failure(name, error);
        const double f = floor_push(folder, temp.path() / fmt::format("floor{}", round), error);
        if (f < 0) return print_failure(name, error);
        engine = std::min(engine, e);
        floor = std::min(floor, f);
    }
    print_floor_row(name, engine, floor);
}

}  // namespace

void run_scan_floor_bench() { run_scan_floor(); }
void run_pull_floor_bench() { run_pull_floor(); }
void run_push_floor_bench() { run_push_floor(); }

}  // namespace velnor::bench
