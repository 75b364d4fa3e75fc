// One seed of the simulation against the real engine and the test service.
// Map: TempFolders (the seed's sync and data folders) · Run::play (writes
// before the start, the schedule's steps, faults end, settle, the checks) ·
// the steps (local and remote writes, renames, edits during a transfer,
// restarts, links, same-second saves, the watch limit, an overflow, a full
// data disk, odd names, read-only folders) · after the faults (settle, the
// tasks' last probe) · run_seed (the seed's own namespaces) · the outcome as
// JSON for the parent process.
#include "tools/sync_sim/simulation.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/sync/events.h"
#include "src/sync/push_retry.h"
#include "src/sync/transfer_file.h"
#include "tools/sync_sim/contents.h"
#include "src/sync/display_path.h"
#include "tools/sync_sim/engine_host.h"
#include "tools/sync_sim/isolation.h"
#include "tools/sync_sim/ledger.h"
#include "tools/sync_sim/local_folder.h"
#include "tools/test_service/test_service.h"

namespace velnor::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The product's timings shrunk about tenfold; the self-write window keeps
// its place between the debounce and the pull interval.
constexpr sync::Timings kTimings{.pull_first_wait = 100ms,
                                 .pull_interval = 300ms,
                                 .scan_delay = 150ms,
                                 .stop_check = 100ms,
                                 .self_write_window = 400ms,
                                 .debounce_timeout = 150ms,
                                 .push_retry_first = 100ms};
// Long enough for a failed push to be tried again at the next passes.
constexpr milliseconds kQuietFor = 4 * kTimings.pull_interval + 2 * kTimings.debounce_timeout + 300ms;
// Pull passes the engine must finish within that stretch.
constexpr int kQuietPasses = 2;
// After the settling, the watch on requests while nothing changes: a few passes.
constexpr milliseconds kWatchFor = 3 * kTimings.pull_interval + kTimings.debounce_timeout;
// settle() gives up after this long and adds a "quiet" finding; outcome_.settled then stays false.
constexpr auto kSettleLimit = 25s;
// How long probe_tasks waits for both probe files to cross over before it counts each missing one
// as a dead task.
constexpr auto kProbeLimit = 10s;
// Passed to stop_and_drop both at a full restart and at the end of play(); the note in apply(const
// Restart&) quotes this value as "5 s".
constexpr auto kStopLimit = 5s;
// The content id of the local probe file; the remote probe uses the next id, so the two probes are
// built from different ids.
constexpr std::uint64_t kProbeContent = 1'000'000;
// The data disk of a seed that fills it: room for the state database and a few rows.
constexpr std::size_t kDataDisk = 2 << 20;
// Both probe names are added to schedule_.names in the Run constructor, so check_world treats them
// as names of the run.
const std::string kProbeLocal = "probe-local.txt";
const std::string kProbeRemote = "probe-remote.txt";

// busy_requests and settle skip requests matching this, so listings alone never count as the
// engine being busy.
bool is_listing(const test_service::ReceivedRequest& request) {
    return request.method == "GET" && request.path == "/api/drive/files";
}

// Empty parts are dropped, so leading, trailing and doubled slashes vanish; "a//b/" gives {"a",
// "b"} and "" gives {}. Clamping find's npos to the size makes the loop take the last part, then
// end with at past the size.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Owns the seed's root folder, named after the seed; if mkdtemp fails, root_ stays empty and
// play() reports a set-up failure. Unless keep is set, the destructor deletes the whole tree.
class TempFolders {
public:
    // mkdtemp rewrites the XXXXXX in pattern's own buffer, so on success pattern holds the real
    // folder name.
    TempFolders(std::uint64_t seed, bool keep) : keep_(keep) {
        std::string pattern = (fs::temp_directory_path() / fmt::format("velnor-sim-{}-XXXXXX", seed)).string();
        if (::mkdtemp(pattern.data())) root_ = pattern;
    }
    ~TempFolders() {
        if (root_.empty() || keep_) return;
        std::error_code ignored;
        // A folder left read-only would keep its files from going.
        for (fs::recursive_directory_iterator it(root_, ignored), end; !ignored && it != end; it.increment(ignored)) {
            // Links are skipped so a link that points outside the root never has its target's mode
            // changed.
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) (void)set_read_only(it->path(), false);
        }
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    bool keep_;
};

// One seed's whole run: it owns the test service, the engine host, the ledger of expected versions
// and the outcome. play() drives everything and is meant to be called once per Run.
class Run {
public:
    // temp_ reads schedule_.seed after schedule_ has been moved in; this works because schedule_
    // is declared before temp_ in the member list.
    Run(Schedule schedule, const SeedOptions& options, std::optional<std::string> isolation)
        : options_(options), schedule_(std::move(schedule)), temp_(schedule_.seed, options.keep),
          isolation_(std::move(isolation)) {
        outcome_.seed = schedule_.seed;
        schedule_.names.insert({kProbeLocal, kProbeRemote});
        // An empty isolation string means the namespaces were entered, and only then is the watch
        // limit this seed's own to track.
        if (isolation_ && isolation_->empty()) watch_limit_ = schedule_.watch_limit;
    }

    ~Run() {
        // The engine is stopped first, so it no longer writes to the data folder when the small
        // disk under it is unmounted.
        host_.reset();
        if (!data_disk_.empty()) unmount(data_disk_);
    }

    SeedOutcome play() {
        const auto began = Clock::now();
        // An empty root means mkdtemp failed, and nothing else is set up.
        if (temp_.root().empty()) return fail_setup("mkdtemp failed");
        folder_ = temp_.root() / "sync";
        fs::create_directories(folder_);
        // The service must run before the host is built, because the host's settings take its base
        // URL and token.
        if (auto started = service_.start(); !started) return fail_setup("test service: " + started.error());
        if (options_.keep) say(fmt::format("folders in {}", temp_.root().string()));
        if (isolation_ && !isolation_->empty()) note("no namespaces of its own: " + *isolation_);
        if (watch_limit_) say(fmt::format("{} inotify watches", *watch_limit_));
        // The tmpfs mount is tried only inside the seed's own namespaces; a failure is a note, and
        // the data folder then stays on the ordinary disk.
        if (schedule_.small_data_disk && isolation_ && isolation_->empty()) {
            if (auto mounted = mount_small_disk(temp_.root() / "data", kDataDisk); mounted) {
                data_disk_ = temp_.root() / "data";
                say("the data folder on a small tmpfs");
            } else {
                note(mounted.error());
            }
        }
        // The host is only built here; the engine starts at the host_->start() below, so the
        // before-writes land while it is not running.
        host_.emplace(temp_.root() / "data",
                      sync::SyncSettings{true, folder_.string(), service_.base_url(), service_.token_for_account()},
                      kTimings);

        // Local before-writes go to disk and remote ones to the service, and both are entered in
        // the ledger, so the first start finds work on both sides.
        for (const auto& write : schedule_.local_before) local_write(write, "before");
        for (const auto& write : schedule_.remote_before) remote_write(write);
        if (auto started = host_->start(); !started) return fail_setup(started.error());

        // Steps run in schedule order; std::visit picks the apply overload that matches the
        // action's type, and each step's pause follows it.
        for (const auto& step : schedule_.steps) {
            say(describe(step.action));
            std::visit([this](const auto& action) { apply(action); }, step.action);
            std::this_thread::sleep_for(step.pause_after);
        }

        say("faults end; waiting for the engine to settle");
        // Faults are cleared before settling, so any request still failing after this is the
        // engine's own doing.
        service_.clear_faults();
        // A refused push is sent again only when its file changes or at the
        // next start: the user's way to try again is a start.
        const auto start_after_refusal = [&] {
            if (!refusal_reported()) return false;
            say("a push was refused; starting again");
            if (auto started = host_->restart_quickly(); !started) add("tasks", "restart refused: " + started.error());
            return true;
        };
        // The first call restarts right away if a refusal already stands, so the settling that
        // follows also covers the retried push.
        start_after_refusal();
        settle();
        // A push under way when the faults ended may have been refused since.
        if (start_after_refusal()) settle();
        // check_world compares the local folder and the service against the ledger; its counts go
        // into the outcome and its findings become findings.
        const Tally tally = check_world(view(), ledger_, schedule_.names);
        outcome_.lost = tally.lost;
        outcome_.corrupted = tally.corrupted;
        outcome_.unsynced = tally.unsynced;
        outcome_.unreported = tally.unreported;
        for (const auto& finding : tally.findings) add(finding.check, finding.text);
        // The quiet watch has to come before the probes, because the probe writes cause requests
        // of their own.
        watch_quiet();
        probe_tasks();
        host_->stop_and_drop(kStopLimit);

        // Versions are read after the probe writes, so the two probe files are counted too.
        outcome_.versions = ledger_.local_versions();
        outcome_.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        return outcome_;
    }

private:
    // A set-up failure is also counted as a dead task, so the seed shows as failing the tasks
    // check.
    SeedOutcome fail_setup(const std::string& text) {
        add("tasks", "set-up: " + text);
        ++outcome_.dead_tasks;
        return outcome_;
    }

    // Prints only in verbose mode, stamped with the seconds since start_, which is set when the
    // Run is built.
    void say(const std::string& text) const {
        if (!options_.verbose) return;
        const double at = std::chrono::duration<double>(Clock::now() - start_).count();
        std::fprintf(stderr, "[seed %llu +%.2fs] %s\n", static_cast<unsigned long long>(outcome_.seed), at, text.c_str());
    }

    // Findings are what checks judge; each one is also printed when verbose.
    void add(const std::string& check, const std::string& text) {
        say(check + ": " + text);
        outcome_.findings.push_back({check, text});
    }

    // Notes record steps that could not be carried out as planned; they are not findings.
    void note(const std::string& text) {
        say("note: " + text);
        outcome_.notes.push_back(text);
    }

    // --- the steps -----------------------------------------------------------

    void local_write(const LocalWrite& write, std::string_view when = "") {
        // Each save takes a new number from saves_. A write that fails is only noted and never
        // enters the ledger, so the checks expect nothing from it.
        const std::string bytes = content_bytes(schedule_.seed, write.content);
        if (auto written = write_local(folder_, write, bytes, ++saves_); !written) {
            note(fmt::format("local write {}: {}", write.path, written.error()));
            return;
        }
        ledger_.local_write(write.path, content_hash(bytes),
                            fmt::format("local{}{} #{} {}", when.empty() ? "" : " ", when, write.content.id, write.path));
    }

    // The uid of the folder at `folder`, made where missing as an upload would.
    std::optional<std::string> remote_folder(const std::string& folder) {
        // Walks the path one folder at a time from the root, using each uid as the next parent;
        // for "a/b" that is folder_named("", "a") and then folder_named(uid of a, "b"). An empty
        // folder gives "", the root.
        std::string parent;
        for (const auto& name : split_path(folder)) {
            auto uid = service_.folder_named(parent, name);
            if (!uid) return std::nullopt;
            parent = *uid;
        }
        return parent;
    }

    // Every part but the last must be a folder and the last a file; any other kind, or any missing
    // name, gives nullopt.
    std::optional<std::string> remote_file_uid(const std::string& path) {
        std::string parent;
        const auto parts = split_path(path);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto item = service_.find(parent, parts[i]);
            const auto wanted = i + 1 == parts.size() ? test_service::ItemType::file : test_service::ItemType::folder;
            if (!item || item->type != wanted) return std::nullopt;
            parent = item->uid;
        }
        return parent;
    }

    // The hash of what was written, when it was.
    std::optional<std::string> remote_write(const RemoteWrite& write) {
        // The path splits at its last slash: "a/b/c.txt" gives folder "a/b" and name "c.txt",
        // while "c.txt" gives folder "" and keeps its whole name.
        const auto slash = write.path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : write.path.substr(0, slash);
        const std::string name = slash == std::string::npos ? write.path : write.path.substr(slash + 1);
        auto parent = remote_folder(folder);
        std::string bytes = content_bytes(schedule_.seed, write.content);
        const std::string hash = content_hash(bytes);
        bool stored = false;
        // A duplicate goes through add_file, whose result is not checked, so it is counted as
        // stored; otherwise stored depends on put_file succeeding.
        if (parent && write.duplicate) {
            service_.add_file(*parent, name, std::move(bytes));
            stored = true;
        } else if (parent) {
            stored = service_.put_file(*parent, name, std::move(bytes)).has_value();
        }
        // A write that was not stored stays out of the ledger, and callers get nullopt, so they
        // record no hash either.
        if (!stored) {
            note(fmt::format("remote write {}: a name on the way is taken by the other kind", write.path));
            return std::nullopt;
        }
        ledger_.remote_write(write.path, hash, fmt::format("remote #{} {}", write.content.id, write.path));
        return hash;
    }

    void apply(const LocalWrite& write) { local_write(write); }

    void apply(const RemoteWrite& write) { remote_write(write); }

    // Any outcome other than moved is only a note, and the ledger keeps the old path.
    void apply(const LocalRename& rename) {
        switch (rename_local(folder_, rename.from, rename.to)) {
        case RenameOutcome::moved: break;
        case RenameOutcome::missing: return note("rename: " + rename.from + " is not there");
        case RenameOutcome::taken: return note("rename: " + rename.to + " is taken");
        case RenameOutcome::failed: return note("rename " + rename.from + " failed");
        }
        // For a single file, the moved file's hash is read back from disk, and the ledger moves
        // the version with that hash.
        if (!rename.folder) {
            for (const auto& file : read_folder(folder_)) {
                if (file.path == rename.to) ledger_.moved(rename.from, rename.to, file.hash);
            }
            return;
        }
        // What the engine leaves alone moves with its folder; a remote file
        // of a link's name stays at the old path, where no link is now.
        const std::string from = rename.from + "/";
        // Rebases a path from under the old folder onto the new one: with rename "a" to "b",
        // "a/x/l" becomes "b/x/l".
        auto moved = [&](const std::string& path) { return rename.to + "/" + path.substr(from.size()); };
        for (auto it = links_.begin(); it != links_.end();) {
            if (!it->first.starts_with(from)) {
                ++it;
                continue;
            }
            // The moved link keeps its target but gets no remote hashes, since the remote file of
            // its name stayed at the old path.
            links_[moved(it->first)] = Link{it->second.target, {}};
            it = links_.erase(it);
        }
        for (auto it = odd_local_.begin(); it != odd_local_.end();) {
            if (!it->first.starts_with(from)) {
                ++it;
                continue;
            }
            // An odd-named file keeps its hash at its new path, because the engine does not move
            // it.
            odd_local_[moved(it->first)] = it->second;
            it = odd_local_.erase(it);
        }
        // read_folder of the new folder gives paths relative to it, so each one is prefixed with
        // the old and the new folder name.
        for (const auto& file : read_folder(folder_ / rename.to)) {
            // A download's file in the making moved with the folder is the engine's, and no one's version.
            if (sync::is_transfer_file(file.path)) continue;
            ledger_.moved(rename.from + "/" + file.path, rename.to + "/" + file.path, file.hash);
        }
    }

    // An odd content id edits the file in place and an even one replaces it; id 7 gives in_place
    // and id 8 gives replace.
    static LocalWrite edit(const std::string& path, const ContentRef& content) {
        return LocalWrite{path, content, content.id % 2 ? WriteMethod::in_place : WriteMethod::replace, 0ms};
    }

    // The predicate returns true at once with a zero limit, so this only reads the current length
    // of the request log.
    std::size_t log_size() const {
        std::size_t size = 0;
        service_.wait_for_requests([&](const auto& log) {
            size = log.size();
            return true;
        }, 0ms);
        return size;
    }

    // Only requests at index from and later count, so a mark taken before an action sees just the
    // requests that follow it.
    bool wait_for_request(std::size_t from, const std::function<bool(const test_service::ReceivedRequest&)>& wanted,
                          milliseconds limit) const {
        return service_.wait_for_requests([&](const auto& log) {
            for (std::size_t i = from; i < log.size(); ++i) {
                if (wanted(log[i])) return true;
            }
            return false;
        }, limit);
    }

    // The delay fault needs the file's uid for its path prefix, so a file not yet on the service
    // gets no held download, just a remote write and then the edit.
    void apply(const EditDuringDownload& step) {
        auto uid = remote_file_uid(step.path);
        if (!uid) {
            note(step.path + " is not on the service yet: a plain remote write, then the edit");
            remote_write(RemoteWrite{step.path, step.remote, false});
            std::this_thread::sleep_for(step.edit_after);
            return local_write(edit(step.path, step.local));
        }
        service_.inject({.method = "GET", .path_prefix = "/content/" + *uid, .delay = step.delay});
        // The mark is taken before the remote write, so the download that the write causes falls
        // after it.
        const std::size_t from = log_size();
        remote_write(RemoteWrite{step.path, step.remote, false});
        const bool held = wait_for_request(from, [&](const auto& request) {
            return request.method == "GET" && request.path == "/content/" + *uid;
        }, 4 * kTimings.pull_interval + 2s);
        if (!held) note("the download of " + step.path + " did not start in time");
        // The local edit lands while the delayed download of the new remote content is still held.
        std::this_thread::sleep_for(step.edit_after);
        local_write(edit(step.path, step.local));
    }

    void apply(const EditDuringUpload& step) {
        // Every POST to the files endpoint is delayed, so the upload started by the first edit is
        // still under way when the second edit lands.
        service_.inject({.method = "POST", .path_prefix = "/api/drive/files", .delay = step.delay});
        const std::size_t from = log_size();
        local_write(edit(step.path, step.first));
        const bool held = wait_for_request(from, [](const auto& request) { return request.method == "POST"; },
                                           kTimings.debounce_timeout * 4 + 2s);
        if (!held) note("no upload started in time after the edit of " + step.path);
        std::this_thread::sleep_for(step.edit_after);
        local_write(edit(step.path, step.second));
    }

    void apply(const InjectFault& step) { service_.inject(step.fault); }

    // A quick restart only has to be accepted. A full one stops the engine, makes the offline
    // writes while it is down, then starts it again.
    void apply(const Restart& step) {
        if (step.kind == RestartKind::quick) {
            if (auto started = host_->restart_quickly(); !started) add("tasks", "quick restart refused: " + started.error());
            return;
        }
        if (!host_->stop_and_drop(kStopLimit)) note("tasks of the stopped engine still ran after 5 s");
        for (const auto& write : step.offline) local_write(write, "offline");
        if (auto started = host_->start(); !started) add("tasks", "restart refused: " + started.error());
    }

    void apply(const MakeLink& step) {
        const fs::path at = folder_ / step.path;
        std::error_code ignored;
        fs::create_directories(at.parent_path(), ignored);
        std::string up;
        // Adds one "../" per slash in the link's path, climbing from the link's folder back to the
        // sync root; "a/b/l" gives "../../".
        for (char c : step.path) up += c == '/' ? "../" : "";
        std::string target;
        switch (step.target) {
        case LinkTarget::file_inside: target = up + step.inside; break;
        case LinkTarget::folder_inside:
            // With no inside path the link points at the sync root itself: "." for a top-level
            // link, or up without its last slash, as in ".." for "a/l".
            target = step.inside.empty() ? (up.empty() ? "." : up.substr(0, up.size() - 1)) : up + step.inside;
            break;
        case LinkTarget::outside: {
            // The outside file is named by the number of links so far, which keeps it distinct
            // from those made before it.
            const fs::path outside = temp_.root() / "outside" / fmt::format("{}.txt", links_.size());
            fs::create_directories(outside.parent_path(), ignored);
            // Bytes no one wrote into the folder: pushed, they count as corrupted.
            std::ofstream(outside, std::ios::binary) << "outside the sync folder\n" << outside.string();
            target = outside.string();
            break;
        }
        // The missing-N.txt target is never written, so the link dangles.
        case LinkTarget::dangling: target = fmt::format("{}missing-{}.txt", up, links_.size()); break;
        }
        // If symlink fails, the link is only noted and never enters links_, so view() does not
        // report it.
        if (::symlink(target.c_str(), at.c_str()) != 0)
            return note(fmt::format("symlink {}: {}", step.path, std::strerror(errno)));
        Link& link = links_[step.path] = Link{target, {}};
        // A remote file at the link's path is recorded by hash only if the service stored it.
        if (step.remote) {
            if (auto hash = remote_write(RemoteWrite{step.path, *step.remote, false})) link.remote_hashes.insert(*hash);
        }
    }

    void apply(const SameSecondWrites& step) {
        // Both within one wall-clock second: when this one is nearly over, the next.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto into = std::chrono::duration_cast<milliseconds>(now % std::chrono::seconds(1));
        if (into + step.between + 200ms > 1s) std::this_thread::sleep_for(1s - into + 5ms);
        local_write(step.first);
        std::this_thread::sleep_for(step.between);
        local_write(step.second);
    }

    void apply(const WatchLimit& step) {
        // watch_limit_ is set only when the seed entered its own namespaces, so the limit of a
        // shared system is never changed.
        if (!watch_limit_) return note("the watch limit is not this seed's own");
        if (auto set = set_watch_limit(step.watches); !set) return note(set.error());
        // The new limit is what view() reports to the checks.
        watch_limit_ = step.watches;
    }

    void apply(const Overflow& step) {
        // Each file is first staged outside the sync folder, with a name taken from saves_, so
        // overflow_inotify can move it in during the flood of events in flood.
        const fs::path flood = folder_ / "flood";
        std::error_code ignored;
        fs::create_directories(flood, ignored);
        fs::create_directories(temp_.root() / "stage", ignored);
        std::vector<Move> moves;
        std::vector<std::pair<const LocalWrite*, std::string>> staged;
        for (const auto& write : step.moved_in) {
            const fs::path from = temp_.root() / "stage" / std::to_string(++saves_);
            const std::string bytes = content_bytes(schedule_.seed, write.content);
            std::ofstream(from, std::ios::binary) << bytes;
            moves.push_back({from, folder_ / write.path});
            staged.emplace_back(&write, content_hash(bytes));
        }
        if (auto made = overflow_inotify(this_program(), folder_, flood, moves); !made) note(made.error());
        // Moved in is written, whatever the engine has done with it since it went on.
        for (std::size_t i = 0; i < staged.size(); ++i) {
            std::error_code error;
            // If the staged file is still there, or its state cannot be read, the move is taken as
            // not done and the ledger gets no entry.
            if (fs::exists(moves[i].from, error) || error) continue;
            const auto& [write, hash] = staged[i];
            ledger_.local_write(write->path, hash, fmt::format("local moved in #{} {}", write->content.id, write->path));
        }
    }

    void apply(const FullDataDisk& step) {
        // Runs only in a seed whose data folder was mounted on the small tmpfs.
        if (data_disk_.empty()) return note("no small data disk in this seed");
        const fs::path filler = data_disk_ / "filler";
        // The filler stays for step.hold, then is removed so the engine can recover on the same
        // disk.
        if (auto filled = fill_disk(filler); !filled) note(filled.error());
        std::this_thread::sleep_for(step.hold);
        std::error_code ignored;
        fs::remove(filler, ignored);
    }

    void apply(const OddName& step) {
        // A remote odd name is tracked in long_remote_ only when the service stored it.
        if (step.remote) {
            if (remote_write(RemoteWrite{step.path, step.content, false})) long_remote_.insert(step.path);
            return;
        }
        const std::string bytes = content_bytes(schedule_.seed, step.content);
        if (auto written = write_local(folder_, LocalWrite{step.path, step.content, WriteMethod::in_place, 0ms}, bytes,
                                       ++saves_);
            !written) {
            return note(fmt::format("local write {}: {}", sync::display_text(step.path), written.error()));
        }
        const std::string hash = content_hash(bytes);
        // The ledger gets the hash without a path, and the path goes to odd_local_, which view()
        // passes to the checks separately.
        ledger_.written(hash, fmt::format("local #{} {}", step.content.id, sync::display_text(step.path)));
        odd_local_[step.path] = hash;
    }

    static std::string this_program() {
        // Reads the running binary's path, which overflow_inotify is given; on error the result is
        // empty.
        std::error_code error;
        return fs::read_symlink("/proc/self/exe", error).string();
    }

    void apply(const ReadOnlyFolder& step) {
        const fs::path folder = folder_ / step.folder;
        if (auto marked = set_read_only(folder, true); !marked) return note("read-only: " + marked.error());
        std::this_thread::sleep_for(step.hold);
        // Failing to make the folder writable again is a finding, not a note, since later steps
        // and the cleanup depend on it.
        if (auto lifted = set_read_only(folder, false); !lifted) add("tasks", "read-only folder stuck: " + lifted.error());
    }

    // --- after the faults ----------------------------------------------------

    // Requests other than listings in the log from `from` on; `from` moves to the end.
    std::vector<std::string> busy_requests(std::size_t& from) const {
        // Reads the log once, with a zero limit; from is advanced past every entry seen, so
        // repeated calls report only new requests.
        std::vector<std::string> busy;
        service_.wait_for_requests([&](const auto& log) {
            for (; from < log.size(); ++from) {
                if (!is_listing(log[from])) busy.push_back(log[from].method + " " + log[from].path);
            }
            return true;
        }, 0ms);
        return busy;
    }

    // A push refused in the run under way (a refusal is remembered with its run).
    bool refusal_reported() { return host_->push_refused(); }

    // Settled: a quiet stretch in which the engine also finished pull passes.
    // Time alone is not enough: on a loaded machine the engine's threads may
    // not run for seconds, and a stretch without work would read as quiet.
    void settle() {
        // With the shrunken timings kQuietFor is 4 × 300 + 2 × 150 + 300 = 1800 ms: settling needs
        // that long with no change plus two new pull passes.
        const auto deadline = Clock::now() + kSettleLimit;
        std::size_t seen = log_size();
        std::string signature = folder_signature(folder_);
        auto last_change = Clock::now();
        auto last_pass = last_pull_at();
        int passes = 0;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            auto now_signature = folder_signature(folder_);
            // A pass is counted whenever the status shows a different last-pull time than before.
            if (auto pass = last_pull_at(); pass != last_pass) {
                last_pass = std::move(pass);
                ++passes;
            }
            // Any request other than a listing, or any change in the folder's signature, restarts
            // the quiet stretch and sets the pass count back to zero.
            if (!busy_requests(seen).empty() || now_signature != signature) {
                last_change = Clock::now();
                signature = std::move(now_signature);
                passes = 0;
            }
            if (Clock::now() - last_change >= kQuietFor && passes >= kQuietPasses) {
                outcome_.settled = true;
                say("settled");
                if (options_.verbose) {
                    // In verbose mode the engine's own messages are printed once, when settled, on
                    // the same clock as say().
                    for (const auto& said : host_->events().said()) {
                        const double at = std::chrono::duration<double>(said.at - start_).count();
                        std::fprintf(stderr, "[seed %llu +%.2fs]   engine %s\n",
                                     static_cast<unsigned long long>(outcome_.seed), at, said.text.c_str());
                    }
                }
                return;
            }
        }
        // Reached only when the deadline passes without settling; outcome_.settled stays false.
        add("quiet", fmt::format("the engine did not settle within {} s of the last fault", kSettleLimit.count()));
    }

    // nullopt when the host reports no status, or the status has no pull yet.
    std::optional<std::string> last_pull_at() const {
        const auto status = host_->status();
        return status ? status->last_pull_at : std::nullopt;
    }

    WorldView view() const {
        WorldView world;
        world.local = read_folder(folder_);
        const auto items = service_.files();
        std::map<std::string, const test_service::Item*> by_uid;
        for (const auto& item : items) by_uid[item.uid] = &item;
        // Only live files are listed. Each path is built by prepending parent names; a deleted or
        // missing ancestor makes the file unreachable and leaves it out. A file "c" in "b" inside
        // "a" becomes "a/b/c".
        for (const auto& item : items) {
            if (item.type != test_service::ItemType::file || item.is_deleted) continue;
            std::string path = item.name;
            bool reachable = true;
            for (std::string parent = item.parent_uid; !parent.empty();) {
                auto it = by_uid.find(parent);
                if (it == by_uid.end() || it->second->is_deleted) {
                    reachable = false;
                    break;
                }
                path = it->second->name + "/" + path;
                parent = it->second->parent_uid;
            }
            if (reachable) world.service.push_back({path, content_hash(item.content), item.updated_at, item.version});
        }
        // Hashes of every content the service ever held, not just its current files.
        for (const auto& held : service_.content_history()) world.service_held.insert(content_hash(held.content));
        for (const auto& [path, link] : links_) {
            std::error_code error;
            const fs::path at = folder_ / path;
            std::optional<std::string> found;
            // The target found on disk is set only while the path is still a symlink, and any
            // error reading it makes it nullopt.
            if (fs::is_symlink(fs::symlink_status(at, error))) found = fs::read_symlink(at, error).string();
            world.links.push_back({path, link.target, error ? std::nullopt : found, link.remote_hashes});
        }
        world.odd_local = odd_local_;
        world.long_remote = long_remote_;
        world.folder = folder_.string();
        world.errors = host_->events().errors();
        world.watch_limit = watch_limit_;
        // Counts the sync root itself plus every real subfolder; links to folders are not counted.
        world.folders = 1;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind;
            if (it->is_directory(kind) && !it->is_symlink(kind)) ++world.folders;
        }
        if (const auto status = host_->status()) world.last_error = status->error;
        return world;
    }

    void watch_quiet() {
        // errors_seen_ marks the error count before the window, so only an error raised during the
        // watch is quoted.
        errors_seen_ = host_->events().errors().size();
        std::size_t from = log_size();
        std::this_thread::sleep_for(kWatchFor);
        const auto busy = busy_requests(from);
        outcome_.quiet_requests = static_cast<int>(busy.size());
        // A quiet window sets quiet_requests to zero and adds no finding.
        if (busy.empty()) return;
        std::string sample;
        // At most the first four busy requests are quoted in the finding.
        for (std::size_t i = 0; i < busy.size() && i < 4; ++i) sample += (i ? ", " : "") + busy[i];
        const std::size_t errors_before = errors_seen_;
        const auto errors = host_->events().errors();
        std::string last_error = errors.size() > errors_before ? "; last error: " + errors.back() : "";
        add("quiet", fmt::format("{} requests other than listings in {} ms while nothing changed: {}{}", busy.size(),
                                 kWatchFor.count(), sample, last_error));
    }

    // A last local and a last remote change: each task must still carry its own.
    void probe_tasks() {
        // The status event count is taken before the probe writes, so only events caused by them
        // count later.
        const std::size_t statuses = host_->events().count(sync::kStatusEvent);
        // Bytes are built exactly as local_write and remote_write build them, so they can be
        // compared with what arrives.
        const std::string local_bytes = content_bytes(schedule_.seed, {kProbeContent, 64});
        const std::string remote_bytes = content_bytes(schedule_.seed, {kProbeContent + 1, 64});
        local_write(LocalWrite{kProbeLocal, {kProbeContent, 64}, WriteMethod::in_place, 0ms}, "probe");
        remote_write(RemoteWrite{kProbeRemote, {kProbeContent + 1, 64}, false});
        bool pushed = false, pulled = false;
        const auto deadline = Clock::now() + kProbeLimit;
        while (!(pushed && pulled) && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            // The local probe sits at the root, so it is looked up under the root uid "".
            auto remote = service_.find("", kProbeLocal);
            pushed = remote && remote->content == local_bytes;
            for (const auto& file : read_folder(folder_)) {
                if (file.path == kProbeRemote && file.hash == content_hash(remote_bytes)) pulled = true;
            }
        }
        const auto status = host_->status();
        if (!pushed) {
            ++outcome_.dead_tasks;
            add("tasks", fmt::format("a new local file did not reach the service within {} s: watch-and-push is gone",
                                     kProbeLimit.count()));
        }
        if (!pulled) {
            ++outcome_.dead_tasks;
            add("tasks", fmt::format("a new remote file did not arrive within {} s: the periodic pull is gone",
                                     kProbeLimit.count()));
        }
        if (!status || !status->running) add("tasks", "the status no longer says running");
        // The files show before the push and the pass that carried them emit their status.
        const auto status_deadline = Clock::now() + 3 * kTimings.pull_interval + 1s;
        while (host_->events().count(sync::kStatusEvent) == statuses && Clock::now() < status_deadline)
            std::this_thread::sleep_for(20ms);
        if (host_->events().count(sync::kStatusEvent) == statuses) add("tasks", "no sync:status event for the last changes");
    }

    // A link the run made, with its target as written and the hashes of remote files stored at its
    // path.
    struct Link {
        std::string target;
        std::set<std::string> remote_hashes;  // written remotely at its path
    };

    SeedOptions options_;
    Schedule schedule_;
    TempFolders temp_;
    // None: no namespace was wanted; "": entered; otherwise why not.
    std::optional<std::string> isolation_;
    // Set only in a seed with its own namespaces; holds the limit as last set.
    std::optional<int> watch_limit_;
    fs::path data_disk_;
    std::map<std::string, Link> links_;
    std::map<std::string, std::string> odd_local_;  // path → hash
    // Paths of odd-named remote files the service stored.
    std::set<std::string> long_remote_;
    fs::path folder_;
    test_service::TestService service_;
    std::optional<EngineHost> host_;
    Ledger ledger_;
    SeedOutcome outcome_;
    // Numbers each save and each staged file, so no two share a number.
    std::uint64_t saves_ = 0;
    std::size_t errors_seen_ = 0;
    Clock::time_point start_ = Clock::now();
};

}  // namespace

// Each check name appears once, however many findings it has.
std::set<std::string> SeedOutcome::failed_checks() const {
    std::set<std::string> failed;
    for (const auto& finding : findings) failed.insert(finding.check);
    return failed;
}

SeedOutcome run_seed(std::uint64_t seed, const SeedOptions& options) {
    Schedule schedule = make_schedule(seed, options.schedule);
    // Before any thread: a user namespace is had by a process of one thread only.
    std::optional<std::string> isolation;
    // Namespaces are entered only when the schedule needs a watch limit or a small data disk;
    // otherwise isolation stays nullopt.
    if (schedule.watch_limit || schedule.small_data_disk) {
        auto entered = enter_namespaces(schedule.watch_limit || ::geteuid() != 0);
        if (entered && schedule.watch_limit) entered = set_watch_limit(*schedule.watch_limit);
        // Success leaves an empty string, which the Run constructor reads as namespaces entered; a
        // failure keeps its error text, which play() shows as a note.
        isolation = entered ? std::string() : entered.error();
    }
    return Run(std::move(schedule), options, std::move(isolation)).play();
}

nlohmann::json outcome_json(const SeedOutcome& outcome) {
    // Uses the same keys outcome_from_json reads, so a seed's outcome passes intact to the parent
    // process.
    nlohmann::json findings = nlohmann::json::array();
    for (const auto& finding : outcome.findings) findings.push_back({{"check", finding.check}, {"text", finding.text}});
    return {{"seed", outcome.seed},         {"versions", outcome.versions},   {"lost", outcome.lost},
            {"corrupted", outcome.corrupted}, {"dead_tasks", outcome.dead_tasks}, {"unsynced", outcome.unsynced},
            {"unreported", outcome.unreported}, {"quiet_requests", outcome.quiet_requests}, {"settled", outcome.settled}, {"seconds", outcome.seconds},
            {"findings", findings},         {"notes", outcome.notes}};
}

SeedOutcome outcome_from_json(const nlohmann::json& value) {
    // Any missing key keeps a zero, false or empty value, so a partial object still gives an
    // outcome.
    SeedOutcome outcome;
    outcome.seed = value.value("seed", std::uint64_t{0});
    outcome.versions = value.value("versions", 0);
    outcome.lost = value.value("lost", 0);
    outcome.corrupted = value.value("corrupted", 0);
    outcome.dead_tasks = value.value("dead_tasks", 0);
    outcome.unsynced = value.value("unsynced", 0);
    outcome.unreported = value.value("unreported", 0);
    outcome.quiet_requests = value.value("quiet_requests", 0);
    outcome.settled = value.value("settled", false);
    outcome.seconds = value.value("seconds", 0.0);
    for (const auto& finding : value.value("findings", nlohmann::json::array()))
        outcome.findings.push_back({finding.value("check", std::string()), finding.value("text", std::string())});
    for (const auto& text : value.value("notes", nlohmann::json::array())) outcome.notes.push_back(text.get<std::string>());
    return outcome;
}

}  // namespace velnor::sim
