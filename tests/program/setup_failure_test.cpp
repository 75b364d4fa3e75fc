// Start-up failures end the real program with their fatal message and code
// 101, and leave no tray item behind.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

TEST(ProgramSetupFailure, DataFolderThatCannotBeMadeEndsWith101AndNoTray) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    // A regular file sits where the data folder should be, so the program's mkdir of that folder
    // fails in the setup hook. The test then expects exit code 101, the "mkdir data" message on
    // stderr and no tray item.
    ProgramRun run({.prepare = [](const fs::path& home) {
        std::ofstream(home / ".local/share/com.velnor.drive") << "a file where the data folder belongs";
    }});
    EXPECT_EQ(run.wait_exit_code(), 101);
    const std::string err = run.stderr_text();
    const std::string expected = "Failed to setup app: error encountered during setup hook: mkdir data: ";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_TRUE(run.watcher().items().empty());
}

TEST(ProgramSetupFailure, NoDisplayFailsTheBuild) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    // Both DISPLAY and WAYLAND_DISPLAY are removed from the program's environment only, so it
    // finds no display to open. The test process itself still needs one, or it skips.
    ProgramRun run({.unset = {"DISPLAY", "WAYLAND_DISPLAY"}});
    EXPECT_EQ(run.wait_exit_code(), 101);
    EXPECT_NE(run.stderr_text().find("error while running Velnor framework application: cannot open the display"),
              std::string::npos)
        << run.stderr_text();
    EXPECT_TRUE(run.watcher().items().empty());
}

}  // namespace
}  // namespace velnor::testing
