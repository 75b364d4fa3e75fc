// The window `main` of the real program, as the X server and the page see it,
// and its close-to-tray behaviour.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

TEST_F(ProgramWindow, OpensFromTheManifestWithThePageAndTheApplicationsIdentity) {
    ProgramRun run({.probe = R"js(
(async () => {
  const answers = {};
  for (const what of ['name', 'version', 'identifier']) answers[what] = await call('plugin:app|' + what);
  post({ loaded: location.href, width: innerWidth, height: innerHeight, answers });
})();
)js"});
    auto loaded = run.probe_with("loaded");
    ASSERT_TRUE(loaded) << run.stderr_text();
    EXPECT_EQ((*loaded)["loaded"], "velnor://localhost/index.html");
    EXPECT_EQ((*loaded)["width"], 1100);
    EXPECT_EQ((*loaded)["height"], 720);
    EXPECT_EQ((*loaded)["answers"], Json::parse(R"({"name": {"ok": "Velnor Drive"}, "version": {"ok": "0.2.2"},
                                                  "identifier": {"ok": "com.velnor.drive"}})"));

    XWindows x;
    ASSERT_TRUE(x.ok());
    WindowFacts window = x.facts(run.pid());
    ASSERT_TRUE(window.found);
    EXPECT_EQ(window.title, "Velnor Drive");
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 720);
    EXPECT_EQ(window.min_width, 800);
    EXPECT_EQ(window.min_height, 540);
    EXPECT_TRUE(window.viewable);

    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramWindow, CloseHidesTheWindowAndTheTrayBringsItBack) {
    ProgramRun run({.probe = "post({ loaded: true });"});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    XWindows x;
    ASSERT_TRUE(x.ok());

    for (int round = 0; round < 2; ++round) {
        x.request_close(run.pid());
        EXPECT_TRUE(eventually([&] { return !x.facts(run.pid()).viewable; })) << "round " << round;
        EXPECT_EQ(kill(run.pid(), 0), 0) << "the program ended on a close";
        run.watcher().activate();
        EXPECT_TRUE(eventually([&] { return x.facts(run.pid()).viewable; })) << "round " << round;
    }

    x.request_close(run.pid());
    ASSERT_TRUE(eventually([&] { return !x.facts(run.pid()).viewable; }));
    ASSERT_TRUE(run.watcher().click("Apri Velnor Drive"));
    EXPECT_TRUE(eventually([&] { return x.facts(run.pid()).viewable; }));

    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
