// Hostile invocations of the opener, shell and HTTP plugins through the real
// program: each is answered with its refusal, nothing is opened, and the
// program goes on answering.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Every handler the desktop could pick records its argument instead.
void install_fake_handlers(const fs::path& home) {
    // The desktop looks up handler entries in this applications folder under the run's home, and
    // both entries below are written there.
    const fs::path apps = home / ".local/share/applications";
    fs::create_directories(apps);
    for (const char* name : {"record", "stand-in"}) {
        const fs::path script = home / (std::string(name) + ".sh");
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / (std::string(name) + ".txt")).string()
                              << "'\n";
        // owner_all makes the script executable. Without it a wrongly started handler would fail
        // to run and leave no trace, so the check would pass without proving anything.
        fs::permissions(script, fs::perms::owner_all);
    }
    // These types cover every kind of target the cases try: web URLs, the home folder, a text
    // file, the shell script and the desktop entry.
    const char* types[] = {"x-scheme-handler/https", "x-scheme-handler/http", "inode/directory", "text/plain",
                           "application/x-shellscript", "application/x-desktop", "application/octet-stream"};
    std::string list;
    for (const char* type : types) list += std::string(type) + ";";
    // velnor-record claims every type above, and its %u hands the opened URL or path to record.sh
    // as $1.
    std::ofstream(apps / "velnor-record.desktop") << "[Desktop Entry]\nType=Application\nName=Record\nNoDisplay=true\nExec="
                                                  << (home / "record.sh").string() << " %u\nMimeType=" << list << "\n";
    std::ofstream(apps / "velnor-stand-in.desktop") << "[Desktop Entry]\nType=Application\nName=Stand-in\nNoDisplay=true\nExec="
                                                    << (home / "stand-in.sh").string() << " %u\n";
    // mimeapps.list makes velnor-record the default for each type, so an open that gets through
    // reaches record.sh instead of a real program.
    std::ofstream defaults(home / ".config/mimeapps.list");
    defaults << "[Default Applications]\n";
    for (const char* type : types) defaults << type << "=velnor-record.desktop\n";
    // run.sh and launcher.desktop each touch a marker file when executed. They catch an open that
    // runs the file rather than showing it.
    const fs::path script = home / "run.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (home / "script-ran").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home / "launcher.desktop") << "[Desktop Entry]\nType=Application\nName=L\nExec=touch "
                                             << (home / "entry-ran").string() << "\n";
}

// The home folder is the run's own: the default sync folder lies in it.
constexpr const char* kCases = R"js(
(async () => {
const HOME = (await call('sync_default_folder', {})).ok.replace(/\/Velnor Drive$/, '');
const cases = [
  ['plugin:shell|open', { path: 'https://' + 'a'.repeat(50000) + '\n' }],
  ['plugin:opener|open_path', { path: '/etc/passwd' }],
  ['plugin:opener|open_path', { path: HOME + '/run.sh' }],
  ['plugin:opener|open_path', { path: HOME + '/launcher.desktop' }],
  ['plugin:opener|open_url', { url: 'https://drive.example.com/x', with: 'velnor-stand-in' }],
  ['plugin:opener|open_path', { path: HOME, with: 'velnor-stand-in' }],
  ['plugin:shell|open', { path: 'https://drive.example.com/x', with: 'velnor-stand-in' }],
  ['plugin:http|fetch', { url: ORIGIN + '/api/drive/files', headers: [['Host', 'other-vhost.example']] }],
  ['plugin:http|fetch', { url: ORIGIN + '/api/drive/files', headers: [['Transfer-Encoding', 'chunked']] }],
  ['plugin:window|title', {}],
];
const answers = [];
for (const [cmd, args] of cases) answers.push(await call(cmd, args));
post({ answers });
})();
)js";

// The page plays the ten cases in order. Each hostile call must come back with its exact refusal,
// the last call must still answer, and no trace file may appear.
TEST(ProgramPlugins, RefuseHostileOpensAndHeadersAndKeepAnswering) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    const std::string origin = VELNOR_SERVICE_ORIGIN;
    // ORIGIN is prepended as a constant so the fetch cases aim at the program's own service
    // origin. install_fake_handlers prepares the home before the program starts.
    ProgramRun run({.probe = "const ORIGIN = " + Json(origin).dump() + ";\n" + kCases, .prepare = install_fake_handlers});
    auto result = run.probe_with("answers");
    ASSERT_TRUE(result) << run.stderr_text();
    const Json& a = (*result)["answers"];
    // Ten answers show that no call hung the bridge, since the probe posts only after the last
    // one.
    ASSERT_EQ(a.size(), 10u) << a.dump();
    const std::string home = run.home().string();
    // An answer without "err" reads as "(answered ok)", so an accepted call fails the comparison
    // with a readable value.
    auto error_of = [&](std::size_t i) { return a[i].value("err", std::string("(answered ok)")); };

    // The 50000-character URL with its trailing newline must appear whole in the error text.
    EXPECT_EQ(error_of(0), "scope not allowed: shell open https://" + std::string(50000, 'a') + "\n");
    EXPECT_EQ(error_of(1), "path not allowed on the configured scope: /etc/passwd");
    EXPECT_EQ(error_of(2), "path not allowed on the configured scope: " + home + "/run.sh");
    EXPECT_EQ(error_of(3), "path not allowed on the configured scope: " + home + "/launcher.desktop");
    const std::string with = ": opening with a named program is not allowed";
    EXPECT_EQ(error_of(4), "invalid args `with` for command `open_url`" + with);
    EXPECT_EQ(error_of(5), "invalid args `with` for command `open_path`" + with);
    EXPECT_EQ(error_of(6), "invalid args `with` for command `open`" + with);
    EXPECT_EQ(error_of(7), "invalid args `headers` for command `fetch`: the header Host may not be set by the page");
    EXPECT_EQ(error_of(8),
              "invalid args `headers` for command `fetch`: the header Transfer-Encoding may not be set by the page");
    // The title still answering after nine refusals shows the program keeps serving calls.
    EXPECT_EQ(a[9], Json({{"ok", "Velnor Drive"}}));

    // Handlers start asynchronously: give a wrongly started one time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const char* trace : {"record.txt", "stand-in.txt", "script-ran", "entry-ran"})
        EXPECT_FALSE(fs::exists(run.home() / trace)) << trace << ": " << read_text(run.home() / trace);
    // Quitting through the tray's "Esci" with code 0 shows the cases left the program able to end
    // normally.
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
