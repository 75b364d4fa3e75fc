// The engine against the least its own rules allow: the same HTTP requests
// and the same SQLite statements (the table's own, sync_table.h), each
// prepared when run, stepped once in autocommit with SQLite's default journal
// and finalised, on one plain connection, with nothing else around them (no
// cells, no events, no pool, no logging). What the engine spends above this
// is its own.
#include <ftw.h>
#include <sys/stat.h>

#include <openssl/evp.h>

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
#include "src/sync/sync_table.h"
#include "src/sync/tasks.h"
#include "tools/test_service/test_service.h"

namespace velnor::bench {

namespace fs = std::filesystem;

namespace {

// The engine may take at most 10% more than the floor; a ratio of 1.10 or less counts as met.
constexpr double kGoal = 1.10;
// Only the scan delay is set, to zero; every other timing keeps its default.
constexpr sync::Timings kNoDelay{.scan_delay = std::chrono::milliseconds(0)};

// One plain connection opened the way the engine opens its own, used without
// a cell around it.
std::optional<sync::Database> open_plain(const fs::path& file) {
    // The optional is empty when the database cannot be opened, and each caller reports that as a
    // failure.
    auto db = sync::Database::open(file.native());
    if (!db) return std::nullopt;
    return std::move(*db);
}

// Gives two lowercase hex digits per digest byte, so 64 characters for SHA-256.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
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
    // nftw takes a plain function pointer with no user argument, so the captureless callback
    // reaches this call's vector through a thread_local pointer, set just before the walk starts.
    static thread_local std::vector<WalkedFile>* into = nullptr;
    std::vector<WalkedFile> files;
    into = &files;
    ::nftw(
        folder.c_str(),
        [](const char* path, const struct stat* status, int type, struct FTW*) {
            // Only regular files are recorded. With FTW_PHYS symbolic links are not followed, so
            // they are skipped too. Returning 0 lets the walk go on, and 64 caps the descriptors
            // nftw keeps open.
            if (type == FTW_F)
                into->push_back({path, static_cast<std::int64_t>(status->st_size),
                                 static_cast<std::int64_t>(status->st_mtim.tv_sec)});
            return 0;
        },
        64, FTW_PHYS);
    return files;
}

void print_floor_row(const std::string& name, double engine, double floor) {
    // The ratio is engine over floor: an engine time of 2.0 s against a floor of 1.6 s gives 1.25,
    // which is not met.
    const double ratio = engine / floor;
    print_row({name, fmt::format("{:.3f} s", engine), fmt::format("floor {:.3f} s", floor), ratio,
               fmt::format("<= {:.2f}", kGoal), ratio <= kGoal});
}

// ---- scan: 100,000 recorded files, a walk, a status and one lookup each ------

constexpr int kScanFolders = 100;
// 100 folders of 1000 files gives the 100,000 files of the row's name.
constexpr int kScanFilesPerFolder = 1000;

// Records every file with the size and time the walk sees, then times the engine's scan against a
// plain walk with one lookup per file, best of three rounds.
void run_scan_floor() {
    const std::string name = "floor scan: 100,000 recorded files";
    TempFolder temp;
    const fs::path folder = temp.path() / "sync";
    for (int f = 0; f < kScanFolders; ++f) {
        const fs::path dir = folder / fmt::format("d{:03}", f);
        fs::create_directories(dir);
        // The temporary stream creates an empty file and closes it at once.
        for (int i = 0; i < kScanFilesPerFolder; ++i) std::ofstream(dir / fmt::format("f{:04}.dat", i));
    }
    // The state is created first, and the plain connection then opens the database file in the
    // same data folder, so rows written through it are the ones the engine's scan reads.
    auto state = sync::create_sync_state_in(nullptr, temp.path() / "data", kNoDelay);
    if (!state) return print_failure(name, state.error());
    auto db = open_plain(temp.path() / "data" / sync::kDatabaseFileName);
    if (!db) return print_failure(name, "cannot open the database");
    // One transaction around the 100,000 inserts keeps the setup, which is not timed, from paying
    // for one commit per row.
    if (!db->execute_batch("BEGIN")) return print_failure(name, "cannot begin");
    // Size and time as the push records them, so the scan finds every file unchanged.
    for (const auto& file : walk_files(folder)) {
        if (!sync::sync_table::write_row(
                *db, {.local_path = file.path, .remote_uid = file.path, .size = file.size, .mtime_local = file.mtime}))
            return print_failure(name, "cannot record a file");
    }
    if (!db->execute_batch("COMMIT")) return print_failure(name, "cannot commit");

    // Both start far above any real time, so the first round's figures become the minimum.
    double engine = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto [sender, queue] = runtime::make_channel<fs::path>();
        // The sender is moved into the scan. Whatever the scan queues stays in the queue, which is
        // checked next.
        engine = std::min(engine, time_seconds([&] { sync::initial_scan_task(state->db, folder, std::move(sender), kNoDelay); }));
        // A queued path means the scan took a recorded, unchanged file for a new or changed one,
        // so the two sides would not be doing the same work.
        if (queue.try_recv()) return print_failure(name, "a recorded file was queued");

        int unrecorded = 0;
        floor = std::min(floor, time_seconds([&] {
            for (const auto& file : walk_files(folder)) {
                const auto row = sync::sync_table::lookup_size_and_time(*db, file.path);
                // A file counts as unrecorded when the lookup fails, finds no row, or finds
                // another size or time. The floor has to find all of them to match the engine.
                if (!row || !*row || (*row)->size != file.size || (*row)->mtime_local != file.mtime) ++unrecorded;
            }
        }));
        if (unrecorded != 0) return print_failure(name, "the floor missed rows");
    }
    print_floor_row(name, engine, floor);
}

// ---- pull: 10,000 unchanged remote files in 100 folders -----------------------

constexpr int kPullFolders = 100;
// 100 folders of 100 files gives the 10,000 files of the row's name.
constexpr int kPullFilesPerFolder = 100;

void run_pull_floor() {
    const std::string name = "floor pull: 10,000 unchanged files";
    TempFolder temp;
    test_service::TestService service;
    if (auto started = service.start(); !started) return print_failure(name, started.error());
    // The settings stored next point the context at the local folder, the service's address and
    // its token. This state keeps the default timings.
    auto state = sync::create_sync_state_in(std::make_shared<CountingEmitter>(), temp.path() / "data");
    if (!state) return print_failure(name, state.error());
    const fs::path folder = temp.path() / "sync";
    state->settings->store({true, folder.string(), service.base_url(), service.token_for_account()});
    auto db = open_plain(temp.path() / "data" / sync::kDatabaseFileName);
    if (!db) return print_failure(name, "cannot open the database");
    if (!db->execute_batch("BEGIN")) return print_failure(name, "cannot begin");
    for (int f = 0; f < kPullFolders; ++f) {
        const std::string folder_name = fmt::format("d{:03}", f);
        // The empty parent places each folder at the root of the service.
        const std::string uid = service.add_folder("", folder_name);
        fs::create_directories(folder / folder_name);
        for (int i = 0; i < kPullFilesPerFolder; ++i) {
            const std::string file = fmt::format("f{:03}.txt", i);
            const auto item = service.item(service.add_file(uid, file, "x"));
            const fs::path local = folder / folder_name / file;
            // The local file holds the same single byte as the remote one, and the row takes the
            // remote version and time from the service's item, so the pull finds every file
            // unchanged.
            std::ofstream(local) << "x";
            if (!sync::sync_table::write_row(*db, {.local_path = local,
                                                   .remote_uid = item->uid,
                                                   .hash_sha256 = "",
                                                   .size = 1,
                                                   .mtime_local = 0,
                                                   .version_remote = item->version,
                                                   .updated_at_remote = item->updated_at}))
                return print_failure(name, "cannot record a file");
        }
    }
    if (!db->execute_batch("COMMIT")) return print_failure(name, "cannot commit");
    // The context is made only after the settings are stored, so it is built from them.
    const auto context = sync::make_sync_context(*state);
    PlainClient client(service.base_url(), service.token_for_account());

    // The floor's pass: list, parse, make each folder, and for each file the
    // engine's lookup by uid and a stat of the local file.
    std::function<bool(const std::string&, const fs::path&)> pass = [&](const std::string& target, const fs::path& local) {
        // The lambda is held in a std::function so it can call itself through the captured
        // reference. Parsing without exceptions turns a bad body into a discarded value, which
        // fails the pass.
        const auto listing = nlohmann::json::parse(client.get(target).body, nullptr, false);
        if (listing.is_discarded()) return false;
        for (const auto& entry : listing.value("files", nlohmann::json::array())) {
            const std::string entry_name = entry.value("name", "");
            const fs::path path = local / entry_name;
            if (entry.value("type", "") == "folder") {
                std::error_code ignored;
                fs::create_directories(path, ignored);
                // Each folder entry is listed by its uid, one level deeper; a failure anywhere
                // below ends the whole pass with false.
                if (!pass("/api/drive/files?parentId=" + entry.value("uid", ""), path)) return false;
                continue;
            }
            const auto row = sync::sync_table::lookup_version_of_uid(*db, entry.value("uid", ""));
            struct stat status {};
            // The pass fails when the lookup fails, finds no row for the uid, or the local file
            // cannot be stat'ed.
            if (!row || !*row || ::stat(path.c_str(), &status) != 0) return false;
        }
        return true;
    };

    double engine = 1e9, floor = 1e9;
    for (int round = 0; round < 3; ++round) {
        // Clearing first makes the count below cover this round's pass only.
        service.clear_requests();
        std::expected<void, std::string> engine_pass;
        engine = std::min(engine, time_seconds([&] { engine_pass = sync::pull_folder(context, std::nullopt, folder); }));
        if (!engine_pass) return print_failure(name, engine_pass.error());
        // 101 requests means the root listing plus one listing for each of the 100 folders; any
        // other count means the engine did more than list.
        if (service.requests().size() != kPullFolders + 1) return print_failure(name, "the pass did more than list");

        bool ok = true;
        // The floor sends the same 101 listings, one after the other.
        floor = std::min(floor, time_seconds([&] { ok = pass("/api/drive/files", folder); }));
        if (!ok) return print_failure(name, "the floor's pass failed");
    }
    print_floor_row(name, engine, floor);
}

// ---- push: initial sync of 2,000 files of 16 KiB in 20 folders -----------------

constexpr int kPushFolders = 20;
constexpr int kPushFilesPerFolder = 100;
// 20 folders of 100 files of 16384 bytes each.
constexpr std::size_t kPushFileSize = 16 * 1024;

// Seconds from the start of the scan and watch-and-push tasks to the last push.
double engine_push(const fs::path& folder, const fs::path& data, std::string& error) {
    // Each call starts a service of its own.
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
    // The time covers starting the sync, waiting for all 2,000 push events, and the stop and the
    // join that follow.
    const double seconds = time_seconds([&] {
        if (auto started = sync::sync_start(*state, {true, folder.string(), service.base_url(), service.token_for_account()});
            !started) {
            error = started.error();
            return;
        }
        // Returns false at the first sync:error, with that error's payload put in `error`.
        pushed = counter->wait_for_pushes(kPushFolders * kPushFilesPerFolder, error);
        sync::sync_stop(*state);
        // Joining ends the run before the state and the service go out of scope.
        sync::latest_run(*state)->join();
    });
    // -1 marks a failed run; the caller checks for a negative time.
    return pushed ? seconds : -1;
}

// Returns the uid of the root entry of type folder with this name. A body that does not parse, or
// no such entry, gives nullopt; an entry without a uid gives an empty string.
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
    // The state is created before the plain connection opens the database file in the data folder.
    auto state = sync::create_sync_state_in(nullptr, data, kNoDelay);
    if (!state) {
        error = state.error();
        return -1;
    }
    auto db = open_plain(data / sync::kDatabaseFileName);
    if (!db) {
        error = "cannot open the database";
        return -1;
    }
    PlainClient client(service.base_url(), service.token_for_account());
    bool ok = true;
    const double seconds = time_seconds([&] {
        for (const auto& walked : walk_files(folder)) {
            const std::string& file = walked.path;
            // A data folder that is new to this run should hold no row for the file, so both a
            // failed lookup and a found row end the pass.
            if (auto row = sync::sync_table::lookup_size_and_time(*db, file); !row || *row) {
                ok = false;
                error = "the scan's lookup failed";
                return;
            }
            const fs::path path(file);
            const std::string content = read_file(path);
            const std::string hash = sha256_hex(content);
            struct stat info {};
            ::stat(path.c_str(), &info);
            (void)sync::sync_table::lookup_uid_and_hash(*db, file);
            // The remote folder takes the local parent's name: .../sync/d07/f012.bin goes into
            // d07.
            const std::string folder_name = path.parent_path().filename().string();
            // The root is listed again for every file. The first file of a folder creates it, and
            // the later files find it in the listing, so each of the 20 folders is created once.
            auto parent = folder_uid(client.get("/api/drive/files").body, folder_name);
            if (!parent) {
                const auto created = client.post_json(
                    "/api/drive/files", nlohmann::json{{"name", folder_name}, {"parentId", nullptr}}.dump());
                // The uid comes from the creation's answer, or is empty when the answer holds
                // none.
                parent = nlohmann::json::parse(created.body, nullptr, false).value("uid", "");
            }
            const auto uploaded = client.post_file("/api/drive/files", path.filename().string(), content, parent);
            const auto record = nlohmann::json::parse(uploaded.body, nullptr, false);
            // Both 200 and 201 count as a successful upload; any other status, or a body that does
            // not parse, ends the pass.
            if ((uploaded.status != 200 && uploaded.status != 201) || record.is_discarded()) {
                ok = false;
                error = fmt::format("upload answered {}", uploaded.status);
                return;
            }
            // The uid is read at the top of the answer, or from an object under "file" when the
            // top holds none.
            const std::string uid = record.contains("uid") ? record.value("uid", "")
                                                           : record.value("file", nlohmann::json::object()).value("uid", "");
            if (uid.empty()) {
                ok = false;
                error = "the upload's answer holds no uid";
                return;
            }
            // The row records the local hash, the size that was read and the modification time in
            // whole seconds.
            const auto upserted = sync::sync_table::upsert_uploaded(
                *db, {.local_path = file,
                      .remote_uid = uid,
                      .hash_sha256 = hash,
                      .size = static_cast<std::int64_t>(content.size()),
                      .mtime_local = static_cast<std::int64_t>(info.st_mtime)});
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
            // The seed f * 1000 + i gives each file its own content: d03/f042.bin gets seed 3042.
            write_file(dir / fmt::format("f{:03}.bin", i), kPushFileSize, static_cast<std::uint64_t>(f * 1000 + i));
        }
    }
    double engine = 1e9, floor = 1e9;
    std::string error;
    // Each round gives both sides a data folder of their own (engine0, floor0 and so on), so
    // neither finds rows from an earlier run, while the local files stay the same; the row keeps
    // the best time of each side over two rounds.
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

// Entry points that benches.h declares, one per row.
void run_scan_floor_bench() { run_scan_floor(); }
void run_pull_floor_bench() { run_pull_floor(); }
void run_push_floor_bench() { run_push_floor(); }

}  // namespace velnor::bench
