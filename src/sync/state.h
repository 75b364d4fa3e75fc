#pragma once
// The engine's shared state: separately locked, reference-counted cells.
// - `create_sync_state` (main thread, once): data folder, `sync_state.db`,
//   the table (sync_table.h), default settings, empty cells. Errors:
//   "data dir: {}", "mkdir data: {}", "sqlite open: {}", "sqlite init: {}".
// - `SyncContext`: what a task gets: the handle, the shared cells but the
//   push queue's slot, and the timings. `SyncState` is that and the slot.
// - The running cell holds the flag and the generation of the current run;
//   a `RunToken` is one start's view of it, so a task of an earlier start sees
//   its own run stopped even after a later start set the flag again.
// - Each cell has the rank of its field (`CellRank`, cell.h), in the field
//   order below; a thread takes cells only in rising rank, or stops.
// - `unconfirmed_uploads`: per local path text, the hashes of uploads sent
//   whole whose answer never said whether the service kept them, and how many
//   uploads of the path are under way. A download that brings one of them back
//   brings the engine's own upload, not a change made elsewhere; while an
//   upload is under way, what the service lists may be that upload. An upload
//   the service kept whose row could not be written is kept whole (`kept`), so
//   that only the row is written again. Kept in memory only; a listing made
//   after an entry shows what became of it, and the entry then goes.
// - `push_refusals`: per local path text, what a push of it was refused for in
//   the run of that generation (a content's hash, or the path itself when it
//   is never sent): not sent again, nor reported, until it changes or the
//   next start.
// - `remote_folders`: the uids of remote folders the push has resolved, by
//   their chain of names, each trusted for one pull interval
//   (`resolve_remote_chain`). Kept in memory only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "src/sync/cell.h"
#include "src/sync/database.h"
#include "src/sync/emitter.h"
#include "src/sync/file_stamp.h"
#include "src/sync/run.h"
#include "src/sync/settings.h"
#include "src/sync/sync_table.h"
#include "src/sync/timings.h"

namespace velnor::sync {

// One path the pull is about to write, with the system time of recording and,
// when known, the stamp of the file the pull put there.
struct SelfWrite {
    std::filesystem::path path;
    std::chrono::system_clock::time_point at;
    std::optional<FileStamp> holds;
};
using SelfWriteList = std::vector<SelfWrite>;

using OptionalText = std::optional<std::string>;
// An upload the service answered for, as its row would record it.
struct KeptUpload {
    std::string uid;
    std::optional<std::int32_t> version;
    std::optional<std::string> updated_at;
    std::string hash;  // of the bytes sent
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};
struct UnconfirmedUpload {
    std::set<std::string> hashes;
    int under_way = 0;
    std::optional<KeptUpload> kept;
    // When the entry last learnt of an upload, and when a listing made after
    // that last looked at it.
    std::chrono::steady_clock::time_point since{};
    std::chrono::steady_clock::time_point checked{};
};
using UnconfirmedUploads = std::map<std::string, UnconfirmedUpload>;

struct PushRefusal {
    std::string what;
    std::uint64_t generation = 0;
};
using PushRefusals = std::map<std::string, PushRefusal>;

// Remote folders by their chain of names below the account's root, joined by
// "/" (a name never holds one), for the account they were resolved on.
struct RemoteFolderCache {
    struct Entry {
        std::string uid;
        std::chrono::steady_clock::time_point resolved_at;
    };
    std::string api_base;
    std::string token;
    std::map<std::string, Entry> by_chain;
    std::chrono::steady_clock::time_point pruned_at;
};

inline constexpr std::string_view kDatabaseFileName = "sync_state.db";

struct SyncContext {
    EmitterRef app_handle;
    CellRef<SyncSettings> settings;
    CellRef<Database> db;
    CellRef<SelfWriteList> self_writes;
    CellRef<RunState> running;
    CellRef<OptionalText> last_push_at;
    CellRef<OptionalText> last_pull_at;
    CellRef<OptionalText> last_error;
    CellRef<UnconfirmedUploads> unconfirmed_uploads;
    CellRef<PushRefusals> push_refusals;
    CellRef<RemoteFolderCache> remote_folders;
    // Not shared mutable state: fixed when the state is made.
    Timings timings;
    // What every timing of the engine is measured on; tests set their own.
    runtime::ClockRef clock = runtime::steady_clock();
};

// The state a command holds: a task's view of it, the push queue's slot, and
// the runs whose tasks may still be under way, oldest first.
struct SyncState : SyncContext {
    CellRef<std::optional<PushSender>> push_sender;
    CellRef<std::vector<SyncRun>> runs = make_cell(std::vector<SyncRun>{}, CellRank::runs);
};

SyncContext make_sync_context(const SyncState& state);

// Resolves the data folder from the environment.
std::expected<SyncState, std::string> create_sync_state(EmitterRef app_handle, Timings timings = {});

// The same with the folder lookup's outcome handed in (tests, headless runner).
std::expected<SyncState, std::string> create_sync_state_in(
    EmitterRef app_handle, std::expected<std::filesystem::path, std::string> data_folder, Timings timings = {});

}  // namespace velnor::sync
