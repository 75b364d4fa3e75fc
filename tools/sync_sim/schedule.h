#pragma once
// One seed's schedule: what exists before the start, then a list of steps,
// made from the seed alone (never from what the engine did), so that the same
// seed plays the same steps again. Paths are relative to the sync folder and
// to the service's root, "/"-separated.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tools/test_service/test_service.h"

namespace velnor::sim {

// One content the simulation writes: made from (seed, id) by `content_bytes`.
struct ContentRef {
    std::uint64_t id = 0;
    std::size_t size = 0;
};

enum class WriteMethod {
    in_place,  // open with truncation, write in two pieces with a pause between
    replace,   // write a fresh file beside it, then rename it over the path
};

struct LocalWrite {
    std::string path;
    ContentRef content;
    WriteMethod method = WriteMethod::in_place;
    std::chrono::milliseconds pause{0};  // between the two pieces of an in-place write
};

struct LocalRename {
    std::string from, to;  // `to` is a name never used before
    bool folder = false;
};

struct RemoteWrite {
    std::string path;
    ContentRef content;
    bool duplicate = false;  // a second file of the same name beside the first
};

// A remote change of `path` whose download is held up by `delay`; the local
// edit lands `edit_after` into the hold-up.
struct EditDuringDownload {
    std::string path;
    ContentRef remote, local;
    std::chrono::milliseconds delay{0}, edit_after{0};
};

// A local edit whose upload is held up; a second edit lands inside the hold-up.
struct EditDuringUpload {
    std::string path;
    ContentRef first, second;
    std::chrono::milliseconds delay{0}, edit_after{0};
};

struct InjectFault {
    test_service::Fault fault;
    std::string kind;  // its name in reports: "5xx", "drop", "stall-cut", …
};

enum class RestartKind {
    quick,  // stop and start the same state at once
    full,   // stop, wait for the tasks to end, make a new state on the same data
};

struct Restart {
    RestartKind kind = RestartKind::quick;
    std::vector<LocalWrite> offline;  // written while the engine is down (full only)
};

// A folder made read-only for a while (skipped where permissions bind nobody).
struct ReadOnlyFolder {
    std::string folder;
    std::chrono::milliseconds hold{0};
};

// A symbolic link the user makes in the folder: the engine must neither
// follow it for upload nor replace it. With `remote`, a remote file of the
// link's name comes too; it must not be downloaded over the link.
enum class LinkTarget { file_inside, folder_inside, outside, dangling };
struct MakeLink {
    std::string path;
    LinkTarget target = LinkTarget::dangling;
    std::string inside;  // the file or folder a link inside points at, from the sync folder
    std::optional<ContentRef> remote;
};

// Two saves of one path within one wall-clock second, of the same size: the
// file's size and whole-second time do not tell them apart.
struct SameSecondWrites {
    LocalWrite first, second;
    std::chrono::milliseconds between{0};
};

// The user's watch limit set anew (seeds run with a limit of their own only).
struct WatchLimit {
    int watches = 0;
};

// Changes made while inotify's queue is full, so that none of their events
// is kept: the engine is paused, the queue is flooded, the files are moved
// in from outside the folder (an unpacked archive), and the engine goes on.
struct Overflow {
    std::vector<LocalWrite> moved_in;
};

// The data folder's small file system filled up for a while (seeds with a
// small data disk only).
struct FullDataDisk {
    std::chrono::milliseconds hold{0};
};

// A name the engine leaves alone and reports: a local name that is not UTF-8
// (`remote` false), or a remote name longer than the local folder takes.
struct OddName {
    std::string path;
    ContentRef content;
    bool remote = false;
};

using Action = std::variant<LocalWrite, LocalRename, RemoteWrite, EditDuringDownload, EditDuringUpload,
                            InjectFault, Restart, ReadOnlyFolder, MakeLink, SameSecondWrites, WatchLimit,
                            Overflow, FullDataDisk, OddName>;

struct Step {
    Action action;
    std::chrono::milliseconds pause_after{0};
};

struct Schedule {
    std::uint64_t seed = 0;
    std::vector<LocalWrite> local_before;    // on disk before the first start
    std::vector<RemoteWrite> remote_before;  // on the service before the first start
    std::vector<Step> steps;
    std::set<std::string> names;    // every file name the schedule may write
    std::set<std::string> folders;  // every folder path it may make
    // The inotify watch limit the seed runs with (in a user namespace of its
    // own), when it has one.
    std::optional<int> watch_limit;
    // The data folder on a small file system of its own, which steps fill.
    bool small_data_disk = false;
};

// Step kinds that can be left out of a schedule (`--without`).
// "watch-limit" and "disk-full" also leave out the seed's own watch limit
// and small data disk.
inline const std::vector<std::string> kStepKinds = {
    "write",   "rename",    "folder-rename", "remote",      "duplicate", "edit-download", "edit-upload",
    "fault",   "restart",   "read-only",     "symlink",     "same-second", "watch-limit", "overflow",
    "disk-full", "non-utf8", "long-name"};

struct ScheduleOptions {
    int steps = 30;
    std::set<std::string> without;
};

Schedule make_schedule(std::uint64_t seed, const ScheduleOptions& options);

// One line per step, for --print-schedule and failure reports.
std::string describe(const Action& action);

}  // namespace velnor::sim
