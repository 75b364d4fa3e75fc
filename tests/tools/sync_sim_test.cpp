// The simulation's own judgement, without an engine: a check that fires on a
// sound run is worse than none, and one that stays silent on a loss is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/sync_sim/checks.h"
#include "tools/sync_sim/contents.h"
#include "tools/sync_sim/ledger.h"
#include "tools/sync_sim/schedule.h"

namespace velnor::sim {
namespace {

const std::set<std::string> kNames = {"a.txt", "b.md", "a-r1.txt"};

std::string h(const std::string& bytes) { return content_hash(bytes); }

std::vector<std::string> checks_of(const Tally& tally) {
    std::vector<std::string> checks;
    for (const auto& finding : tally.findings) checks.push_back(finding.check);
    return checks;
}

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

struct World {
    Ledger ledger;
    WorldView view;

    void local(const std::string& path, const std::string& bytes) {
        view.local.push_back({path, h(bytes), bytes.size()});
    }
    void service(const std::string& path, const std::string& bytes, std::string updated_at = "2026-12-16T10:00:00.000Z",
                 int version = 1) {
        view.service.push_back({path, h(bytes), std::move(updated_at), version});
        view.service_held.insert(h(bytes));
    }
};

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
    quiet.without = {"fault", "restart", "edit-download", "edit-upload"};
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        for (const auto& step : make_schedule(seed, quiet).steps) {
            EXPECT_FALSE(std::holds_alternative<InjectFault>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<Restart>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<EditDuringDownload>(step.action)) << seed;
            EXPECT_FALSE(std::holds_alternative<EditDuringUpload>(step.action)) << seed;
        }
    }
}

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
    EXPECT_EQ(content_bytes(3, {9, 5000}), content_bytes(3, {9, 5000}));
    EXPECT_NE(content_bytes(3, {9, 5000}).substr(8), content_bytes(4, {9, 5000}).substr(8));
    EXPECT_EQ(content_bytes(3, {9, 0}), "");
}

}  // namespace
}  // namespace velnor::sim
