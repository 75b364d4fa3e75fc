// Quitting while work is queued for the window: engine events of a failing
// sync and the page's own emits are still on their way to the view when the
// loop ends. None of them may reach the destroyed view (the harness fails the
// test on any GLib critical or warning in the program's stderr).
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

class ProgramQuit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

TEST_F(ProgramQuit, DuringAFailingSyncWithEventsQueuedEndsCleanly) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir sync_dir;
        // Every file's push fails against the closed port: a stream of engine
        // events from the sync's own threads while the program quits.
        for (int i = 0; i < 3000; ++i) std::ofstream(sync_dir.path() / ("file-" + std::to_string(i) + ".txt")) << i;
        ProgramRun run({.probe = "const FOLDER = " + Json(sync_dir.path().string()).dump() + ";\n" + R"js(
(async () => {
  const settings = { enabled: true, folder: FOLDER, api_base: 'http://127.0.0.1:9', token: 't' };
  post({ started: await call('sync_start', { settings }) });
  // Emits and requests that are not awaited keep the main queue full until
  // the end; the requests' replies come from their transfer threads.
  setInterval(() => {
    for (let i = 0; i < 50; ++i) {
      call('plugin:event|emit', { event: 'page:noise', payload: { i, text: 'x'.repeat(2000) } });
      call('plugin:http|fetch', { method: 'GET', url: 'http://127.0.0.1:8787/api/velnor-test-none' })
        .then((f) => f.ok !== undefined && call('plugin:http|fetch_send', { rid: f.ok }));
    }
  }, 5);
})();
)js"});
        auto started = run.probe_with("started");
        ASSERT_TRUE(started) << run.stderr_text();
        ASSERT_TRUE((*started)["started"].contains("ok")) << *started;
        // Quit once the engine reports (its pushes fail against the closed
        // port), or after a while when a slow machine keeps the reports queued.
        eventually([&] {
            for (const auto& p : run.probes())
                if (p.contains("event") && p["event"]["event"].get<std::string>().starts_with("sync:")) return true;
            return false;
        }, std::chrono::seconds(5));
        EXPECT_EQ(run.quit(), 0);
        EXPECT_EQ(run.glib_warnings(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velnor::testing
