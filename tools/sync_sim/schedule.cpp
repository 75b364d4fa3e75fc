/*
 * Turns a seed into a reproducible Schedule of simulated sync actions, and turns any Action into
 * one line of text. make_schedule runs a throwaway Planner whose Random makes every choice in a
 * fixed order. It draws the seed's own conditions first, then the writes that exist before the
 * start, then the requested number of steps, each of a kind drawn by weight. While planning it
 * tracks the paths written so far, locally and remotely, and adds to the schedule's name and
 * folder sets, so later steps aim at files that earlier steps made. describe visits an Action and
 * formats it with fault_text and content_text.
 */
#include "tools/sync_sim/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "tools/sync_sim/random_source.h"

namespace velnor::sim {
namespace {

using std::chrono::milliseconds;

// Every folder pairs with every name into a pool of 36 paths. The empty folder is the sync
// folder's root, for which join gives the bare name.
const std::vector<std::string> kFolders = {"", "docs", "docs/deep", "pics", "pics/vacanze 2026", "è-ü"};
const std::vector<std::string> kNames = {"a.txt", "b.md", "c.bin", "note è.txt", "e.json", "f.dat"};

// join("docs", "a.txt") gives "docs/a.txt" and join("", "a.txt") gives "a.txt", so root paths
// carry no leading slash.
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The part before the last slash, or empty for a path at the root: "docs/deep/a.txt" gives
// "docs/deep".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// The part after the last slash, or the whole path when it has none: "docs/deep/a.txt" gives
// "a.txt".
std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds one schedule; `known` follows the paths the steps have named so far.
class Planner {
public:
    // Every later choice comes from random_ in the order the code makes it, so adding, removing or
    // reordering a draw here or in make changes the schedule of every seed. The name set starts
    // with all base names, and steps that make new names or folders add theirs.
    Planner(std::uint64_t seed, const ScheduleOptions& options) : random_(seed), options_(options) {
        schedule_.seed = seed;
        for (const auto& folder : kFolders) {
            for (const auto& name : kNames) pool_.push_back(join(folder, name));
        }
        // A few paths per seed take most of the traffic, so that edits,
        // downloads and faults meet on the same files.
        for (int i = 0; i < 6; ++i) hot_.push_back(random_.pick(pool_));
        // The root is left out of the folder set, so folder_rename and the read-only step, which
        // both pick from this set, never choose the sync folder itself.
        for (const auto& folder : kFolders) {
            if (!folder.empty()) schedule_.folders.insert(folder);
        }
        for (const auto& name : kNames) schedule_.names.insert(name);
    }

    Schedule make() {
        // The seed's own conditions first: the steps that use them depend on them.
        if (!options_.without.contains("watch-limit") && random_.chance(0.25)) schedule_.watch_limit = random_.between(1, 4);
        // Because of &&, the chance is drawn only when the kind is not excluded. Passing --without
        // "watch-limit" or "disk-full" therefore shifts every later draw, and the seed's steps
        // differ from a run without that option.
        schedule_.small_data_disk = !options_.without.contains("disk-full") && random_.chance(0.25);
        // One to five files go on disk and one to five on the service before the first start.
        // local_write and remote_write record their paths, so the first steps already have known
        // paths to aim at.
        for (int i = random_.between(1, 5); i > 0; --i) schedule_.local_before.push_back(local_write(any_path()));
        for (int i = random_.between(1, 5); i > 0; --i) schedule_.remote_before.push_back(remote_write(false));
        // Weights are relative. With neither seed condition the total is 83, so a step is a local
        // write 30 times in 83. "watch-limit" and "disk-full" steps get weight only in seeds that
        // have a watch limit or a small data disk.
        const std::vector<std::pair<std::string, int>> kinds = {
            {"write", 30}, {"rename", 5},  {"folder-rename", 2}, {"remote", 12}, {"duplicate", 1},
            {"edit-download", 5}, {"edit-upload", 3}, {"fault", 14}, {"restart", 2}, {"read-only", 1},
            {"symlink", 2}, {"same-second", 3}, {"watch-limit", schedule_.watch_limit ? 1 : 0}, {"overflow", 1},
            {"disk-full", schedule_.small_data_disk ? 2 : 0}, {"non-utf8", 1}, {"long-name", 1}};
        std::vector<int> weights;
        // Weights stay in the order of kinds, with zero for each excluded kind, because the index
        // that weighted returns is read back into kinds below.
        for (const auto& [kind, weight] : kinds) weights.push_back(options_.without.contains(kind) ? 0 : weight);
        // When every kind is excluded, the schedule keeps its pre-start writes and gets no steps.
        if (std::ranges::all_of(weights, [](int w) { return w == 0; })) return schedule_;
        for (int i = 0; i < options_.steps; ++i) {
            const std::string& kind = kinds[random_.weighted(weights)].first;
            // A braced initializer evaluates its members left to right, so the action's draws
            // always come before the pause's draw. One step in five is followed at once by the
            // next; the rest wait 10 to 200 ms.
            Step step{action(kind), milliseconds(random_.chance(0.2) ? 0 : random_.between(10, 200))};
            schedule_.steps.push_back(std::move(step));
        }
        return schedule_;
    }

private:
    // Builds the action for one kind name. "read-only" has no test of its own and falls through to
    // the read-only folder at the end.
    Action action(const std::string& kind) {
        if (kind == "write") return local_write(any_path());
        if (kind == "rename") return file_rename();
        if (kind == "folder-rename") return folder_rename();
        if (kind == "remote") return remote_write(false);
        if (kind == "duplicate") return remote_write(true);
        if (kind == "edit-download") {
            // Half of the edits land late in the hold-up: their events then
            // reach the engine only after its write.
            const int delay = random_.between(400, 1500);
            // With a delay of 1000 ms, a late edit falls between 850 and 980 ms and an early one
            // between 50 and 900 ms. Even the shortest delay, 400 ms, keeps both ranges inside the
            // hold-up.
            const int edit_after = random_.chance(0.5) ? random_.between(delay - 150, delay - 20)
                                                       : random_.between(50, delay - 100);
            // The two content calls give the remote and local versions different ids, and the
            // remote one is drawn first.
            return EditDuringDownload{remote_path(), content(), content(), milliseconds(delay),
                                      milliseconds(edit_after)};
        }
        if (kind == "edit-upload") {
            // The second edit comes 30 ms in at the earliest and at least 100 ms before the
            // hold-up ends; for a 300 ms delay it falls between 30 and 200 ms.
            const int delay = random_.between(300, 1200);
            return EditDuringUpload{any_path(), content(), content(), milliseconds(delay),
                                    milliseconds(random_.between(30, delay - 100))};
        }
        if (kind == "fault") return fault();
        if (kind == "symlink") return make_link();
        if (kind == "same-second") {
            const std::string path = any_path();
            known_.insert(path);
            // Of one size, and long enough that the ids' lines do not tell them apart.
            const auto first = content();
            // A first content of 10 bytes is raised to 64, and the second write keeps that size.
            const std::size_t size = std::max<std::size_t>(first.size, 64);
            auto method = [&] { return random_.chance(0.5) ? WriteMethod::in_place : WriteMethod::replace; };
            // The second content takes its id straight from next_content_ rather than from
            // content(), which would draw a new size. Each method() call draws its own write
            // method.
            return SameSecondWrites{LocalWrite{path, {first.id, size}, method(), milliseconds(0)},
                                    LocalWrite{path, {++next_content_, size}, method(), milliseconds(0)},
                                    milliseconds(random_.between(0, 350))};
        }
        // Half the time this sets a tight limit of one to three watches, otherwise a roomy 1000.
        if (kind == "watch-limit") return WatchLimit{random_.chance(0.5) ? random_.between(1, 3) : 1000};
        if (kind == "overflow") {
            Overflow overflow;
            // made_ is shared with links and odd names, so each unpacked folder gets a new name.
            // Recording it lets later folder renames and read-only steps choose it.
            const std::string folder = fmt::format("unpacked-{}", ++made_);
            schedule_.folders.insert(folder);
            for (int i = random_.between(1, 3); i > 0; --i) {
                // About 70% of the moved-in files land in the new folder and the rest on an
                // existing path. All are written by replace with no pause.
                const std::string path = random_.chance(0.7) ? join(folder, random_.pick(kNames)) : any_path();
                known_.insert(path);
                overflow.moved_in.push_back(LocalWrite{path, content(), WriteMethod::replace, milliseconds(0)});
            }
            return overflow;
        }
        if (kind == "disk-full") return FullDataDisk{milliseconds(random_.between(300, 1500))};
        if (kind == "non-utf8") {
            // Half the time the bytes that are not UTF-8 sit in the file name, which joins the
            // name set. Otherwise they sit in a new folder's name, under which an ordinary name is
            // used.
            const std::string folder = random_.pick(kFolders);
            const int n = ++made_;
            if (random_.chance(0.5)) {
                const std::string name = fmt::format("bad\xff{}-\xc3.txt", n);
                schedule_.names.insert(name);
                return OddName{join(folder, name), content(), false};
            }
            const std::string name = random_.pick(kNames);
            return OddName{join(join(folder, fmt::format("dir\xfe{}", n)), name), content(), false};
        }
        if (kind == "long-name") {
            const int n = ++made_;
            const std::string folder = random_.pick(kFolders);
            if (random_.chance(0.5)) {
                // The most a local name may hold: it syncs as any other.
                std::string name = fmt::format("long-{}-", n);
                while (name.size() + 2 + 4 <= 255) name += "\xc3\xa8";  // "è"
                while (name.size() + 4 < 255) name += 'x';
                // The loops leave the name at 251 bytes before the extension. "long-1-" (7 bytes)
                // grows by two-byte pairs to 251, while "long-10-" (8 bytes) grows to 250 and
                // takes one 'x'. With ".txt", either name is 255 bytes.
                name += ".txt";
                schedule_.names.insert(name);
                // Written in place: a save's file beside it would need a longer name. Left
                // out of the paths later steps pick, whose renames would need one too.
                return LocalWrite{join(folder, name), content(), WriteMethod::in_place, milliseconds(0)};
            }
            std::string name = fmt::format("too-long-{}-", n);
            // The name ends at the drawn length or one byte over, since the last letter added may
            // take two bytes, so it always exceeds 255 bytes. The step is described as a remote
            // name too long for the local folder.
            const std::size_t length = static_cast<std::size_t>(random_.between(256, 320));
            while (name.size() + 4 < length) name += random_.chance(0.5) ? "y" : "\xc3\xa8";
            name += ".txt";
            schedule_.names.insert(name);
            return OddName{join(folder, name), content(), true};
        }
        if (kind == "restart") {
            // A quick or a full restart with equal chance. Only a full one gets writes made while
            // the engine is down: zero to two, aimed at known paths.
            Restart restart{random_.chance(0.5) ? RestartKind::quick : RestartKind::full, {}};
            if (restart.kind == RestartKind::full) {
                for (int i = random_.between(0, 2); i > 0; --i) restart.offline.push_back(local_write(known_path()));
            }
            return restart;
        }
        // The folder set, copied anew, includes folders that renames and overflow steps added; the
        // root is never among them.
        std::vector<std::string> folders(schedule_.folders.begin(), schedule_.folders.end());
        return ReadOnlyFolder{random_.pick(folders), milliseconds(random_.between(200, 800))};
    }

    // The target is below(4) cast to LinkTarget, so it relies on the enum's four values in
    // declared order, the same order describe's table uses. A link to a folder gets no extension.
    // The link's name joins the name set, but its path is not added to known_, so later steps
    // never pick the link as a file.
    MakeLink make_link() {
        const int n = ++made_;
        MakeLink link;
        link.target = static_cast<LinkTarget>(random_.below(4));
        const std::string name = fmt::format("link-{}{}", n, link.target == LinkTarget::folder_inside ? "" : ".txt");
        link.path = join(random_.pick(kFolders), name);
        schedule_.names.insert(name);
        // Only links inside the folder get an inside path; outside and dangling links leave it
        // empty.
        if (link.target == LinkTarget::file_inside) link.inside = known_path();
        if (link.target == LinkTarget::folder_inside) {
            std::vector<std::string> folders(schedule_.folders.begin(), schedule_.folders.end());
            folders.push_back("");  // the sync folder itself: a loop, for an engine that follows links
            link.inside = random_.pick(folders);
        }
        // Four times in ten, a remote file of the link's name is planned too.
        if (random_.chance(0.4)) link.remote = content();
        return link;
    }

    // The size classes weigh 1, 40, 35, 20 and 4 out of 100: empty, up to 200 bytes, up to 8 KiB,
    // up to 128 KiB, and up to 1 MiB. Ids start at 1 and rise by one per content, shared with the
    // same-second step's direct use of next_content_, so no two contents share an id.
    ContentRef content() {
        static const std::vector<int> weights = {1, 40, 35, 20, 4};
        std::size_t size = 0;
        switch (random_.weighted(weights)) {
        case 0: size = 0; break;
        case 1: size = static_cast<std::size_t>(random_.between(1, 200)); break;
        case 2: size = static_cast<std::size_t>(random_.between(200, 8 << 10)); break;
        case 3: size = static_cast<std::size_t>(random_.between(8 << 10, 128 << 10)); break;
        default: size = static_cast<std::size_t>(random_.between(128 << 10, 1 << 20)); break;
        }
        return ContentRef{++next_content_, size};
    }

    // Seven times in ten one of the six hot paths, otherwise any of the 36 in the pool.
    std::string any_path() { return random_.chance(0.7) ? random_.pick(hot_) : random_.pick(pool_); }

    // A path some earlier step wrote, when there is one.
    std::string known_path() {
        if (known_.empty()) return any_path();
        // The set is copied into a vector in its sorted order, so the same draw picks the same
        // path on every run of a seed.
        std::vector<std::string> paths(known_.begin(), known_.end());
        return random_.pick(paths);
    }

    // A path most likely on the service by now: written there, or locally some time ago.
    std::string remote_path() {
        // Three times in ten, or before any remote write, this falls back to a known path.
        if (remote_.empty() || random_.chance(0.3)) return known_path();
        std::vector<std::string> paths(remote_.begin(), remote_.end());
        return random_.pick(paths);
    }

    LocalWrite local_write(const std::string& path) {
        known_.insert(path);
        // Half the writes are in place and half by replace. Half have no pause between pieces; the
        // rest pause 1 to 30 ms.
        const auto method = random_.chance(0.5) ? WriteMethod::in_place : WriteMethod::replace;
        return LocalWrite{path, content(), method, milliseconds(random_.chance(0.5) ? 0 : random_.between(1, 30))};
    }

    RemoteWrite remote_write(bool duplicate) {
        // Half the time a path already written, otherwise one from the hot set or the pool. Either
        // way the path is recorded as known and as remote; a duplicate records nothing more.
        const std::string path = random_.chance(0.5) ? known_path() : any_path();
        known_.insert(path);
        remote_.insert(path);
        return RemoteWrite{path, content(), duplicate};
    }

    // The counter makes each new name unique: "docs/b.md", after two earlier renames, becomes
    // "docs/b-r3.md", and a name without a dot gets only the suffix. The old path leaves known_ so
    // that later steps aim at the new one.
    LocalRename file_rename() {
        const std::string from = known_path();
        const std::string name = name_of(from);
        const auto dot = name.rfind('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string extension = dot == std::string::npos ? std::string{} : name.substr(dot);
        const std::string new_name = fmt::format("{}-r{}{}", stem, ++renames_, extension);
        const std::string to = join(folder_of(from), new_name);
        schedule_.names.insert(new_name);
        known_.erase(from);
        known_.insert(to);
        return LocalRename{from, to, false};
    }

    // The renamed folder is never the root, which the folder set lacks. With "docs" and
    // "docs/deep" in the set and no earlier renames, renaming "docs" adds "docs-r1" and
    // "docs-r1/deep" and keeps the old names, which later writes may create again. Known paths
    // under "docs/" move to "docs-r1/".
    LocalRename folder_rename() {
        std::vector<std::string> folders(schedule_.folders.begin(), schedule_.folders.end());
        const std::string from = random_.pick(folders);
        const std::string to = fmt::format("{}-r{}", from, ++renames_);
        // Every folder below the renamed one may now exist under the new name too.
        std::vector<std::string> moved;
        for (const auto& folder : schedule_.folders) {
            // Matching on from plus a slash keeps a folder such as "docs-r1" from counting as
            // inside "docs".
            if (folder == from || folder.starts_with(from + "/")) moved.push_back(to + folder.substr(from.size()));
        }
        schedule_.folders.insert(moved.begin(), moved.end());
        std::set<std::string> known;
        for (const auto& path : known_) {
            known.insert(path.starts_with(from + "/") ? to + path.substr(from.size()) : path);
        }
        known_ = std::move(known);
        return LocalRename{from, to, true};
    }

    // Picks one of three service routes, a count of one to three requests, and a fault kind.
    // "garbage" is offered only on the routes that answer in JSON.
    InjectFault fault() {
        struct Route {
            const char* method;
            const char* prefix;
            bool json;
        };
        static const std::vector<Route> routes = {
            {"GET", "/api/drive/files", true}, {"GET", "/content/", false}, {"POST", "/api/drive/files", true}};
        const Route& route = random_.pick(routes);
        test_service::Fault fault;
        fault.method = route.method;
        fault.path_prefix = route.prefix;
        fault.count = random_.between(1, 3);
        std::vector<std::string> kinds = {"5xx", "4xx", "drop", "delay", "stall", "stall-cut", "truncated"};
        if (route.json) kinds.push_back("garbage");
        const std::string kind = random_.pick(kinds);
        if (kind == "5xx") {
            fault.status = random_.pick(std::vector<int>{500, 502, 503, 504});
            if (random_.chance(0.5)) {
                // Half the 5xx answers carry an HTML body marked text/html; the other half carry a
                // JSON error body.
                fault.body = "<html><body>Bad Gateway</body></html>";
                fault.content_type = "text/html";
            } else {
                fault.body = R"({"error":"Servizio non disponibile"})";
            }
        } else if (kind == "4xx") {
            fault.status = random_.pick(std::vector<int>{400, 401, 403, 404, 409, 413, 429});
            fault.body = R"({"error":"Richiesta rifiutata"})";
        } else if (kind == "drop") {
            fault.drop_connection = true;
        } else if (kind == "delay") {
            fault.delay = milliseconds(random_.between(100, 600));
        } else if (kind == "stall" || kind == "stall-cut") {
            fault.stall = milliseconds(random_.between(100, 800));
            fault.cut_after_stall = kind == "stall-cut";
        } else if (kind == "truncated") {
            fault.status = 200;
            fault.truncate_body = true;
            // A truncated answer claims success. On a JSON route its body is the cut-off start of
            // a listing; on the content route it is 1 to 300 random bytes.
            fault.body = route.json ? std::string(R"({"files":[{"uid":"itm1_)") : random_.bytes(random_.below(300) + 1);
            if (!route.json) fault.content_type = "application/octet-stream";
        } else {
            // Bodies no listing, detail or creation answer may be read as: none
            // carries a uid a client could take for a stored file.
            static const std::vector<std::string> bodies = {
                std::string("{\"files\":[]}\0junk", 17), "{}", R"({"ok":true})", "[]", "<html>proxy</html>",
                "{\"files\":[{\"uid\":\"\xff\xfe\",", std::string("\0\0\0\0", 4)};
            // Three times in ten the body is 1 to 200 random bytes, otherwise one of the fixed
            // bodies. Bodies built with an explicit length keep the bytes after their first NUL,
            // which the constructor taking a plain literal would drop.
            fault.status = 200;
            fault.body = random_.chance(0.3) ? random_.bytes(random_.below(200) + 1) : random_.pick(bodies);
        }
        // The kind is kept beside the fault for the report line.
        return InjectFault{std::move(fault), kind};
    }

    // The only source of choices in the planner, which keeps a seed's schedule the same on each
    // run.
    Random random_;
    ScheduleOptions options_;
    // Filled in place, and returned by make as a copy.
    Schedule schedule_;
    // pool_ holds all 36 folder/name paths; hot_ holds six draws from it.
    std::vector<std::string> pool_, hot_;
    // known_ holds the paths written locally or remotely so far, kept current through renames.
    // remote_ holds the paths written on the service. Sets keep both ordered and free of
    // duplicates.
    std::set<std::string> known_, remote_;
    // The last content id handed out; 0 means none yet.
    std::uint64_t next_content_ = 0;
    int renames_ = 0;
    int made_ = 0;  // names of links, odd names and unpacked folders
};

std::string fault_text(const test_service::Fault& fault) {
    std::string text = fmt::format("{} {}* x{}", fault.method, fault.path_prefix, fault.count);
    if (fault.status) text += fmt::format(" status {} ({} bytes)", fault.status, fault.body.size());
    if (fault.drop_connection) text += " drop";
    if (fault.delay.count()) text += fmt::format(" delay {} ms", fault.delay.count());
    if (fault.stall.count()) text += fmt::format(" stall {} ms{}", fault.stall.count(), fault.cut_after_stall ? " cut" : "");
    if (fault.truncate_body) text += " truncated";
    return text;
}

// Content 7 of 120 bytes reads "#7 (120 B)".
std::string content_text(const ContentRef& content) { return fmt::format("#{} ({} B)", content.id, content.size); }

}  // namespace

// A new Planner per call, so the same seed and options always give the same schedule.
Schedule make_schedule(std::uint64_t seed, const ScheduleOptions& options) { return Planner(seed, options).make(); }

// std::visit calls the operator that matches the alternative held. Describer has one for each of
// the variant's 14 types; a missing one would not compile.
std::string describe(const Action& action) {
    struct Describer {
        std::string operator()(const LocalWrite& w) const {
            return fmt::format("local write {} {} {}", w.path, content_text(w.content),
                               w.method == WriteMethod::in_place ? "in place" : "by rename");
        }
        std::string operator()(const LocalRename& r) const {
            return fmt::format("local rename{} {} -> {}", r.folder ? " folder" : "", r.from, r.to);
        }
        std::string operator()(const RemoteWrite& w) const {
            return fmt::format("remote {} {} {}", w.duplicate ? "duplicate" : "write", w.path, content_text(w.content));
        }
        std::string operator()(const EditDuringDownload& e) const {
            return fmt::format("remote write {} {}, download held {} ms, local edit {} at +{} ms", e.path,
                               content_text(e.remote), e.delay.count(), content_text(e.local), e.edit_after.count());
        }
        std::string operator()(const EditDuringUpload& e) const {
            return fmt::format("local write {} {}, upload held {} ms, local edit {} at +{} ms", e.path,
                               content_text(e.first), e.delay.count(), content_text(e.second), e.edit_after.count());
        }
        std::string operator()(const InjectFault& f) const { return fmt::format("fault {}: {}", f.kind, fault_text(f.fault)); }
        std::string operator()(const Restart& r) const {
            return fmt::format("restart {} with {} offline writes", r.kind == RestartKind::quick ? "quick" : "full",
                               r.offline.size());
        }
        std::string operator()(const MakeLink& l) const {
            // Indexed by the enum's value, so this table must follow LinkTarget's declared order.
            static const char* const kinds[] = {"to a file inside", "to a folder inside", "to outside", "dangling"};
            std::string text = fmt::format("symlink {} {}", l.path, kinds[static_cast<int>(l.target)]);
            // The inside path is shown when it is set, and a folder link to the root shows ".".
            if (!l.inside.empty() || l.target == LinkTarget::folder_inside)
                text += fmt::format(" ({})", l.inside.empty() ? "." : l.inside);
            if (l.remote) text += fmt::format(", and a remote file of its name {}", content_text(*l.remote));
            return text;
        }
        std::string operator()(const SameSecondWrites& w) const {
            // The second write has the same path and size, so only its content is added.
            return fmt::format("same second: {}, {} ms later {}", (*this)(w.first), w.between.count(),
                               content_text(w.second.content));
        }
        std::string operator()(const WatchLimit& w) const { return fmt::format("watch limit {}", w.watches); }
        std::string operator()(const Overflow& o) const {
            std::string text = "inotify overflow, moved in:";
            for (const auto& write : o.moved_in) text += fmt::format(" {} {}", write.path, content_text(write.content));
            return text;
        }
        std::string operator()(const FullDataDisk& f) const { return fmt::format("data disk full for {} ms", f.hold.count()); }
        std::string operator()(const OddName& o) const {
            return fmt::format("{} {} {}", o.remote ? "remote too long" : "local not UTF-8", o.path,
                               content_text(o.content));
        }
        std::string operator()(const ReadOnlyFolder& r) const {
            return fmt::format("read-only {} for {} ms", r.folder.empty() ? "." : r.folder, r.hold.count());
        }
    };
    return std::visit(Describer{}, action);
}

}  // namespace velnor::sim
