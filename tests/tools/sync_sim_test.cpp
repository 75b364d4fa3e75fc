// The simulation's own judgement, without an engine: a check that fires on a
// sound run is worse than none, and one that stays silent on a loss is none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/sync_sim/checks.h"
#include "tools/sync_sim/contents.h"
#include "tools/sync_sim/ledger.h"
#include "tools/sync_sim/schedule.h"

namespace velnor::sim {
namespace {

// The name set given to check_world for every World in the sound and faulty cases.
const std::set<std::string> kNames = {"a.txt", "b.md", "a-r1.txt"};

// The checks compare contents by hash, so the worlds below give contents as short text and hash
// them here.
std::string h(const std::string& bytes) { return content_hash(bytes); }

// Keeps both the order and the duplicates of the findings, so expected lists such as {"corrupted",
// "corrupted"} pin down the count too.
std::vector<std::string> checks_of(const Tally& tally) {
    std::vector<std::string> checks;
    for (const auto& finding : tally.findings) checks.push_back(finding.check);
    return checks;
}

// A copy is known by a "(conflitto YYYYMMDD-HHMMSS)" stamp, optionally followed by " N". The
// extension may be missing and stamps may stack. Other separators or another word do not count.
TEST(SyncSimChecks, ConflictCopyNamesAreKnownByTheirStamp) {
    struct Case {
        const char* name;
        bool copy;
    };
    for (const Case& c : {Case{"a (conflitto 20261216-121314).txt", true}, Case{"a (conflitto 20261216-121314)", true},
                          Case{"a (conflitto 20261216-121314) (conflitto 20261216-121315).txt", true},
                          Case{"a (conflitto 20261216-121314 2).txt", true}, Case{"a (conflitto 2026-1216).txt", false},
                          Case{"a (conflitto 20261216_121314).txt", false}, Case{"a.txt", false},
                          Case{"a (conflict 20261216-121314).txt", false}}) {
        EXPECT_EQ(is_conflict_copy_name(c.name), c.copy) << c.name;
    }
}

// Pairs the ledger of writes that happened during a run with the final view of the local folder
// and the service that check_world judges.
struct World {
    Ledger ledger;
    WorldView view;

    // A local entry carries the path, the hash and the size in bytes.
    void local(const std::string& path, const std::string& bytes) {
        view.local.push_back({path, h(bytes), bytes.size()});
    }
    // A service entry also puts its hash in service_held. Version and time default to 1 and a
    // fixed instant, and the same-named cases override them.
    void service(const std::string& path, const std::string& bytes, std::string updated_at = "2026-12-16T10:00:00.000Z",
                 int version = 1) {
        view.service.push_back({path, h(bytes), std::move(updated_at), version});
        view.service_held.insert(h(bytes));
    }
};

// Each of these ends is sound and must yield no finding at all.
TEST(SyncSimChecks, SoundEndsPassEveryCheck) {
    struct Case {
        const char* what;
        void (*build)(World&);
    };
    const std::vector<Case> cases = {
        {"in step", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.local("a.txt", "one");
             w.service("a.txt", "one");
         }},
        {"the last local version lost to a remote change after it reached the service", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.ledger.remote_write("a.txt", h("two"), "remote #2");
             // Putting "one" in service_held with no service file shows that it reached the
             // service before being replaced, so losing it locally is not a loss.
             w.view.service_held.insert(h("one"));
             w.local("a.txt", "two");
             w.service("a.txt", "two");
         }},
        {"a conflict copy beside a remote version, both synced", [](World& w) {
             w.ledger.local_write("a.txt", h("mine"), "local #1");
             w.ledger.remote_write("a.txt", h("theirs"), "remote #2");
             w.local("a.txt", "theirs");
             w.local("a (conflitto 20261216-121314).txt", "mine");
             w.service("a.txt", "theirs");
             w.service("a (conflitto 20261216-121314).txt", "mine");
         }},
        {"same-named service files: the newest stands for the path", [](World& w) {
             w.ledger.remote_write("a.txt", h("old"), "remote #1");
             w.ledger.remote_write("a.txt", h("new"), "remote #2");
             w.service("a.txt", "old", "2026-12-16T10:00:00.000Z", 5);
             w.service("a.txt", "new", "2026-12-16T10:00:01.000Z", 1);
             w.local("a.txt", "new");
         }},
        {"a rename carries the debt to the new name", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.ledger.moved("a.txt", "a-r1.txt", h("one"));
             w.local("a-r1.txt", "one");
             w.service("a-r1.txt", "one");
         }},
        {"a folder moved with an engine's download under way in it", [](World& w) {
             w.ledger.local_write("docs/a.txt", h("one"), "local #1");
             w.ledger.moved("docs/a.txt", "docs-r1/a.txt", h("one"));
             // The moved .part file has the empty content hash and raises no finding.
             w.ledger.moved("docs/.part-1", "docs-r1/.part-1", h(""));
             w.local("docs-r1/a.txt", "one");
             w.service("docs-r1/a.txt", "one");
         }},
        {"the file of a replacing save, caught half written and carried both ways", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.local("a.txt", "one");
             w.local(".a.txt.sim-save-3", "on");
             w.service("a.txt", "one");
             w.service(".a.txt.sim-save-3", "on");
         }},
    };
    for (const auto& c : cases) {
        World world;
        c.build(world);
        EXPECT_TRUE(check_world(world.view, world.ledger, kNames).findings.empty()) << c.what;
    }
}

// Each faulty end must give exactly the listed findings, in this order.
TEST(SyncSimChecks, FaultyEndsFailTheirCheck) {
    struct Case {
        const char* what;
        void (*build)(World&);
        std::vector<std::string> checks;
    };
    const std::vector<Case> cases = {
        {"an edit overwritten by a download that never reached the service", [](World& w) {
             w.ledger.local_write("a.txt", h("mine"), "local #1");
             w.ledger.remote_write("a.txt", h("theirs"), "remote #2");
             w.local("a.txt", "theirs");
             w.service("a.txt", "theirs");
         }, {"lost"}},
        {"a download cut short and written", [](World& w) {
             w.ledger.remote_write("a.txt", h("theirs"), "remote #1");
             w.local("a.txt", "the");
             w.service("a.txt", "theirs");
         }, {"corrupted", "unsynced"}},
        {"a temporary file left and pushed", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.local("a.txt", "one");
             w.local(".a.txt.part", "one");
             w.service("a.txt", "one");
             w.service(".a.txt.part", "one");
         }, {"corrupted", "corrupted"}},
        {"a local edit that stayed local", [](World& w) {
             w.ledger.local_write("a.txt", h("one"), "local #1");
             w.ledger.local_write("a.txt", h("two"), "local #2");
             w.local("a.txt", "two");
             w.service("a.txt", "one");
         }, {"unsynced"}},
        {"a file in a renamed folder that never went up, and the old folder never came back", [](World& w) {
             w.ledger.local_write("docs/a.txt", h("one"), "local #1");
             w.ledger.moved("docs/a.txt", "docs-r1/a.txt", h("one"));
             w.view.service_held.insert(h("one"));
             w.local("docs-r1/a.txt", "one");
             w.service("docs/a.txt", "one");
         }, {"unsynced", "unsynced"}},
        {"an older same-named file downloaded over the newest", [](World& w) {
             w.ledger.remote_write("a.txt", h("old"), "remote #1");
             w.ledger.remote_write("a.txt", h("new"), "remote #2");
             w.service("a.txt", "old", "2026-12-16T10:00:00.000Z", 5);
             w.service("a.txt", "new", "2026-12-16T10:00:01.000Z", 1);
             w.local("a.txt", "old");
         }, {"unsynced"}},
        {"a rename of a file the engine had already replaced keeps the old debt", [](World& w) {
             w.ledger.local_write("a.txt", h("mine"), "local #1");
             w.ledger.remote_write("a.txt", h("theirs"), "remote #2");
             w.ledger.moved("a.txt", "a-r1.txt", h("theirs"));
             w.local("a-r1.txt", "theirs");
             w.service("a-r1.txt", "theirs");
             w.local("a.txt", "theirs");
             w.service("a.txt", "theirs");
         }, {"lost"}},
    };
    for (const auto& c : cases) {
        World world;
        c.build(world);
        EXPECT_EQ(checks_of(check_world(world.view, world.ledger, kNames)), c.checks) << c.what;
    }
}

// What the engine leaves alone: links, names not UTF-8, names too long for
// the folder; and the watch limit's error while it holds.
const std::string kOdd = "bad\xff" "1.txt";
// 300 bytes plus ".txt", over the 255-byte limit that the expected error quotes.
const std::string kLong = std::string(300, 'y') + ".txt";
const std::string kLimitError = "watch: inotify watch limit reached: changes in the folders beyond it are found only at each pull";

// Starts from one synced a.txt in a folder at "/s", the prefix the expected error paths use.
struct LeftAlone : World {
    LeftAlone() {
        view.folder = "/s";
        ledger.local_write("a.txt", h("one"), "local #1");
        local("a.txt", "one");
        service("a.txt", "one");
    }
    // The second argument to link is what the link is found pointing at now, or nullopt when no
    // link is found at the path. The last argument lists remote hashes of the same name.
    void link(const std::string& path, std::optional<std::string> found, std::set<std::string> remote = {}) {
        view.links.push_back({path, "a.txt", std::move(found), std::move(remote)});
    }
    // The ledger records the write by hash alone, and the file is kept under odd_local by its raw
    // name.
    void odd(const std::string& path, const std::string& bytes) {
        ledger.written(h(bytes), "local odd");
        view.odd_local[path] = h(bytes);
    }
};

// This name set includes the non-UTF-8 name and the over-long name, so the checks expect them to
// exist.
const std::set<std::string> kLeftAloneNames = {"a.txt", "link-1.txt", "link-2", kOdd, kLong};

TEST(SyncSimChecks, WhatTheEngineLeavesAloneAndSaysIsSound) {
    struct Case {
        const char* what;
        void (*build)(LeftAlone&);
    };
    const std::vector<Case> cases = {
        {"a link, and a remote file of its name not downloaded but reported", [](LeftAlone& w) {
             w.ledger.remote_write("link-1.txt", h("theirs"), "remote #2");
             w.service("link-1.txt", "theirs");
             w.link("link-1.txt", "a.txt", {h("theirs")});
             w.view.errors = {"skip link-1.txt: a symbolic link stands at its local path"};
         }},
        {"a file of a name not UTF-8, kept and reported", [](LeftAlone& w) {
             w.odd(kOdd, "odd");
             w.local(kOdd, "odd");
             // The reported path shows the invalid byte replaced by U+FFFD, the three bytes EF BF
             // BD.
             w.view.errors = {"push /s/bad\xef\xbf\xbd" "1.txt: not uploaded: the name is not valid UTF-8"};
         }},
        {"a remote name too long, not downloaded but reported", [](LeftAlone& w) {
             w.ledger.remote_write(kLong, h("long"), "remote #3");
             w.service(kLong, "long");
             w.view.long_remote.insert(kLong);
             w.view.errors = {"skip " + kLong + ": the name is longer than the local folder allows (255 bytes)"};
         }},
        {"more folders than watches, and the limit's error shown", [](LeftAlone& w) {
             w.view.watch_limit = 3;
             w.view.folders = 5;
             w.view.errors = {kLimitError + "; raise it"};
             w.view.last_error = kLimitError + "; raise it";
         }},
        {"more folders than watches, the limit said, and a later error standing in its place", [](LeftAlone& w) {
             w.view.watch_limit = 3;
             w.view.folders = 5;
             w.view.errors = {kLimitError + "; raise it", "download a.txt: dl 500"};
             w.view.last_error = "download a.txt: dl 500";
         }},
        {"every folder watched, and another error shown", [](LeftAlone& w) {
             w.view.watch_limit = 1000;
             w.view.folders = 5;
             w.view.last_error = "push a.txt: upload 413";
         }},
    };
    for (const auto& c : cases) {
        LeftAlone world;
        c.build(world);
        EXPECT_TRUE(check_world(world.view, world.ledger, kLeftAloneNames).findings.empty()) << c.what;
    }
}

// Each world below breaks one thing the engine should have left alone or reported.
TEST(SyncSimChecks, WhatTheEngineMustLeaveAloneButDidNotFailsItsCheck) {
    struct Case {
        const char* what;
        void (*build)(LeftAlone&);
        std::vector<std::string> checks;
    };
    const std::vector<Case> cases = {
        {"a link replaced by the download of a remote file of its name", [](LeftAlone& w) {
             w.ledger.remote_write("link-1.txt", h("theirs"), "remote #2");
             w.service("link-1.txt", "theirs");
             w.local("link-1.txt", "theirs");
             // The nullopt means the link is gone, and the local file now holds the download:
             // lost.
             w.link("link-1.txt", std::nullopt, {h("theirs")});
             w.view.errors = {"skip link-1.txt: a symbolic link stands at its local path"};
         }, {"lost"}},
        {"a link pointed elsewhere", [](LeftAlone& w) { w.link("link-1.txt", "b.txt"); }, {"lost"}},
        {"a link followed for upload", [](LeftAlone& w) {
             w.link("link-1.txt", "a.txt");
             w.service("link-1.txt", "one");
         }, {"corrupted"}},
        {"a file uploaded through a link to a folder", [](LeftAlone& w) {
             w.link("link-2", "a.txt");
             w.service("link-2/a.txt", "one");
         }, {"corrupted", "unsynced"}},
        {"a name not UTF-8 uploaded with U+FFFD, and never reported", [](LeftAlone& w) {
             w.odd(kOdd, "odd");
             w.local(kOdd, "odd");
             w.service("bad\xef\xbf\xbd" "1.txt", "odd");
         }, {"reported", "corrupted", "unsynced"}},
        {"a file of a name not UTF-8 changed by the engine", [](LeftAlone& w) {
             w.odd(kOdd, "odd");
             w.local(kOdd, "");
             w.view.errors = {"push /s/bad\xef\xbf\xbd" "1.txt: not uploaded: the name is not valid UTF-8"};
         }, {"lost", "corrupted"}},
        {"a remote name too long, skipped without a word", [](LeftAlone& w) {
             w.ledger.remote_write(kLong, h("long"), "remote #3");
             w.service(kLong, "long");
             w.view.long_remote.insert(kLong);
         }, {"reported"}},
        {"more folders than watches, and no word of it", [](LeftAlone& w) {
             w.view.watch_limit = 3;
             w.view.folders = 4;
         }, {"reported"}},
        {"every folder watched again, and the limit's error still shown", [](LeftAlone& w) {
             w.view.watch_limit = 1000;
             w.view.folders = 4;
             w.view.last_error = kLimitError;
         }, {"reported"}},
    };
    for (const auto& c : cases) {
        LeftAlone world;
        c.build(world);
        EXPECT_EQ(checks_of(check_world(world.view, world.ledger, kLeftAloneNames)), c.checks) << c.what;
    }
}

// The same seed must give the same list of step descriptions, a different seed a different list,
// and the step count equals options.steps.
TEST(SyncSimSchedule, OneSeedOneScheduleAndLeftOutKindsStayOut) {
    auto lines = [](std::uint64_t seed, const ScheduleOptions& options) {
        std::vector<std::string> text;
        for (const auto& step : make_schedule(seed, options).steps) text.push_back(describe(step.action));
        return text;
    };
    const ScheduleOptions all;
    EXPECT_EQ(lines(7, all), lines(7, all));
    EXPECT_NE(lines(7, all), lines(8, all));
    EXPECT_EQ(lines(7, all).size(), static_cast<std::size_t>(all.steps));

    ScheduleOptions quiet;
    // Fifty seeds are checked so that any action kind left out by name is shown never to be drawn.
    // The watch limit and the small data disk must stay off as well.
    quiet.without = {"fault", "restart", "edit-download", "edit-upload", "watch-limit", "disk-full", "overflow"};
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        for (const auto& step : make_schedule(seed, quiet).steps) {
            EXPECT_FALSE(std::holds_alternative<InjectFault>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<Restart>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<EditDuringDownload>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<EditDuringUpload>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<WatchLimit>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<FullDataDisk>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<Overflow>(step.action)) << seed;
        }
        EXPECT_FALSE(make_schedule(seed, quiet).watch_limit.has_value()) << seed;
        EXPECT_FALSE(make_schedule(seed, quiet).small_data_disk) << seed;
    }
}

// For 300 ids, every content starts with the "s<seed>#<id>" header line, is at least the chosen
// size, and has a distinct hash.
TEST(SyncSimContents, EveryWriteOfARunHasBytesOfItsOwn) {
    std::set<std::string> hashes;
    for (std::uint64_t id = 1; id <= 300; ++id) {
        // Sizes below the id's line grow to it; 0 stays empty.
        const std::size_t size = std::vector<std::size_t>{1, 40, 5000}[id % 3];
        const std::string bytes = content_bytes(3, {id, size});
        EXPECT_TRUE(bytes.starts_with("s3#" + std::to_string(id) + "\n")) << id;
        EXPECT_GE(bytes.size(), size);
        hashes.insert(content_hash(bytes));
    }
    EXPECT_EQ(hashes.size(), 300u);
    // The same seed and id give the same bytes. Past the start, the bodies for seeds 3 and 4 still
    // differ, so the seed changes more than the header.
    EXPECT_EQ(content_bytes(3, {9, 5000}), content_bytes(3, {9, 5000}));
    EXPECT_NE(content_bytes(3, {9, 5000}).substr(8), content_bytes(4, {9, 5000}).substr(8));
    // A size of 0 gives the empty string, with no header.
    EXPECT_EQ(content_bytes(3, {9, 0}), "");
}

}  // namespace
}  // namespace velnor::sim
