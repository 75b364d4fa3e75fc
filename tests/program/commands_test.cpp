// The page's four sync commands through the real program, and names that are
// none of them.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Every test in this fixture needs a desktop session. Without a display the test is skipped.
class ProgramCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// Each case: a command, its args, the answer envelope.
constexpr const char* kCases = R"js(
const sync = (folder) => ({ enabled: true, folder, api_base: 'http://127.0.0.1:9', token: 'token-1' });
const cases = [
  ['sync_status', {}],
  ['sync_default_folder', {}],
  ['sync_default_folder', { ignored: 1 }],
  ['Sync_status', {}],
  ['sync_status ', {}],
  ['sync_start', {}],
  ['sync_start', { settings: { enabled: true, folder: '/tmp/x', origin: 'http://a', token: 't' } }],
  ['sync_start', { settings: { enabled: true, folder: '', api_base: '', token: '' } }],
  ['sync_stop', {}],
  ['sync_start', { settings: sync(FOLDER) }],
  ['sync_start', { settings: sync(FOLDER) }],
  ['sync_status', {}],
  ['sync_stop', {}],
  ['sync_start', { settings: sync(FOLDER) }],
  ['plugin:window|title', {}],
  ['plugin:shell|execute', { program: 'sh', args: ['-c', 'touch /tmp/velnor-must-not-exist'] }],
  ['plugin:nowhere|thing', {}],
  ['plugin:app', {}],
];
{
  const previous = window.__velnorEvent;
  window.__velnorEvent = (e) => {
    if (e.event === 'sync:status') post({ status_event: e.payload, keys: Object.keys(e.payload).join(',') });
    previous(e);
  };
}
(async () => {
  const answers = [];
  for (const [cmd, args] of cases) answers.push(await call(cmd, args));
  post({ answers, status_keys: Object.keys(answers[0].ok).join(',') });
})();
)js";

TEST_F(ProgramCommands, AnswerThePageAndQuitEndsWhileSyncRuns) {
    TempDir sync_dir;
    // The folder is two levels below a directory that does not yet exist. sync_start must create
    // it, which is checked after the first start.
    const std::string folder = (sync_dir.path() / "new" / "Velnor Drive").string();
    ProgramRun run({.probe = "const FOLDER = " + Json(folder).dump() + ";\n" + kCases});
    auto result = run.probe_with("answers");
    ASSERT_TRUE(result) << run.stderr_text();
    const Json& a = (*result)["answers"];
    // There are eighteen answers, one per entry of `cases` in kCases, in the same order.
    ASSERT_EQ(a.size(), 18u) << a.dump();

    // This is the status shape before any sync has started. nlohmann Json object equality ignores
    // key order, so the order of the keys is checked separately through status_keys.
    const Json idle = {{"running", false}, {"folder", ""}, {"last_push_at", nullptr},
                       {"last_pull_at", nullptr}, {"queue_size", 0}, {"error", nullptr}};
    // With no folder given, the default is "Velnor Drive" under the program's home directory.
    const std::string default_folder = (run.home() / "Velnor Drive").string();
    EXPECT_EQ(a[0], Json({{"ok", idle}}));
    EXPECT_EQ((*result)["status_keys"], "running,folder,last_push_at,last_pull_at,queue_size,error");
    EXPECT_EQ(a[1], Json({{"ok", default_folder}}));
    // The extra `ignored` argument changes nothing: unknown args are dropped, not refused.
    EXPECT_EQ(a[2], Json({{"ok", default_folder}}));
    // Command names match exactly. A different case, or a trailing space kept inside the quoted
    // name, is an unknown command.
    EXPECT_EQ(a[3], Json({{"err", "Command Sync_status not found"}}));
    EXPECT_EQ(a[4], Json({{"err", "Command sync_status  not found"}}));
    EXPECT_EQ(a[5], Json({{"err", "invalid args `settings` for command `sync_start`: "
                                  "command sync_start missing required key settings"}}));
    // Case 6 sends `origin` where `api_base` is expected. Only the prefix of the error is fixed,
    // because the rest comes from argument parsing.
    ASSERT_TRUE(a[6].contains("err"));
    EXPECT_TRUE(a[6]["err"].get<std::string>().starts_with("invalid args `settings` for command `sync_start`: "));
    // Empty settings are refused for the missing folder. No engine starts, so the sync_stop that
    // follows answers the idle status rather than an error.
    EXPECT_EQ(a[7], Json({{"err", "Cartella non impostata"}}));
    EXPECT_EQ(a[8], Json({{"ok", idle}}));

    // Right after a start, only running and folder differ from idle: the queue is empty and no
    // push, pull or error has happened yet.
    Json running = idle;
    running["running"] = true;
    running["folder"] = folder;
    EXPECT_EQ(a[9], Json({{"ok", running}}));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // A second start while one runs is refused. The status that follows still shows the running
    // engine.
    EXPECT_EQ(a[10], Json({{"err", "Sync già attivo"}}));
    ASSERT_TRUE(a[11].contains("ok"));
    EXPECT_EQ(a[11]["ok"]["running"], true);
    ASSERT_TRUE(a[12].contains("ok"));
    // After a stop, the status keeps the last folder while reporting that nothing runs. A new
    // start then succeeds.
    EXPECT_EQ(a[12]["ok"]["running"], false);
    EXPECT_EQ(a[12]["ok"]["folder"], folder);
    ASSERT_TRUE(a[13].contains("ok"));
    EXPECT_EQ(a[13]["ok"]["running"], true);

    // Framework commands: granted ones run, others are refused before they run.
    EXPECT_EQ(a[14], Json({{"ok", "Velnor Drive"}}));
    // shell|execute is refused before it runs. The marker file it would have created is checked as
    // proof.
    ASSERT_TRUE(a[15].contains("err")) << a[15];
    EXPECT_NE(a[15]["err"].get<std::string>().find("not allowed"), std::string::npos) << a[15];
    EXPECT_FALSE(std::filesystem::exists("/tmp/velnor-must-not-exist"));
    EXPECT_EQ(a[16], Json({{"err", "plugin nowhere not found"}}));
    // A "plugin:" name without the "|command" part gets a parse error rather than a lookup.
    EXPECT_EQ(a[17], Json({{"err", "invalid plugin command plugin:app"}}));

    // The pull fails against the closed port; its report reaches the page from the engine's thread.
    auto event = run.probe_with("status_event");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["keys"], "running,folder,last_push_at,last_pull_at,queue_size,error");
    EXPECT_TRUE((*event)["status_event"]["error"].is_string()) << *event;

    // The engine's tasks are still running: quit ends cleanly all the same.
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
