/*
 * Tests the sync commands on a real sync state with short timings and no recorded events.
 * sync_start judges its settings in a fixed order: folder, then token, then service address, then
 * making the folder. A refusal leaves settings, last error, run generation and push sender
 * untouched. A success stores the settings, clears the error, raises the generation and fills the
 * push sender slot. sync_stop works whether or not a run is active, and each run has its own
 * token, so stopping one run never affects a later one. TearDown stops and joins every run before
 * the state is destroyed.
 */
#include "src/sync/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/sync/state_fixture.h"
#include "tests/support/sync/waiting.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Events;
using test_support::StateTest;

// Short timings so that tasks reach their checks quickly; nothing answers on
// the discard port, so a pull fails at once.
constexpr Timings kFast{.pull_first_wait = 100ms,
                        .pull_interval = 50ms,
                        .scan_delay = 20ms,
                        .stop_check = 50ms,
                        .self_write_window = 5000ms,
                        .debounce_timeout = 50ms};
// Plain http on loopback, which start accepts, unlike the outside hosts in the refusal cases.
constexpr const char* kNowhere = "http://127.0.0.1:9";

class CommandsTest : public StateTest {
protected:
    CommandsTest() : StateTest("velnor-commands", kFast, Events::dropped) {}
    // Runs are stopped and joined before the state is reset, so no task outlives the state it
    // uses; a join still pending after 10s fails the test.
    void TearDown() override {
        // SetUp may have failed before a state was made.
        if (!state_) return;
        sync_stop(*state_);
        EXPECT_TRUE(join_runs(*state_, 10s));
        state_.reset();
    }

    SyncSettings settings_for(const fs::path& folder) const {
        return SyncSettings{true, folder.string(), kNowhere, "tok"};
    }
    // Counts successful starts: 0 before any, 1 after the first.
    std::uint64_t generation() const { return state_->running->copy().generation; }
};

TEST_F(CommandsTest, StatusBeforeAnyStart) {
    // The third field is the last push time and the last field is the last error; all are empty
    // before a start.
    EXPECT_EQ(sync_status(*state_), (SyncStatus{false, "", std::nullopt, std::nullopt, 0, std::nullopt}));
}

TEST_F(CommandsTest, StartRefusesInOrderAndChangesNothing) {
    const fs::path a_file = temp_.path() / "a-file";
    std::ofstream(a_file) << "x";
    // A prior error that each refused start must leave in place.
    state_->last_error->store("earlier");

    const struct {
        const char* name;
        SyncSettings settings;
        std::string error;
    } cases[] = {
        {"folder judged before token", {true, "", kNowhere, ""}, "Cartella non impostata"},
        {"empty folder", {true, "", kNowhere, "tok"}, "Cartella non impostata"},
        {"empty token", {true, (temp_.path() / "new").string(), kNowhere, ""},
         "Token non disponibile (login richiesto)"},
        // The token would cross the network readable; judged before the folder is made.
        {"plain http off this machine", {true, (temp_.path() / "new").string(), "http://drive.example", "tok"},
         std::string(kClearServiceRefused)},
        {"a look-alike of this machine", {true, (temp_.path() / "new").string(), "http://127.0.0.1.drive.example", "tok"},
         std::string(kClearServiceRefused)},
        {"folder names a file", {true, a_file.string(), kNowhere, "tok"}, "mkdir folder: Not a directory"},
        {"folder below a file", {true, (a_file / "sub").string(), kNowhere, "tok"}, "mkdir folder: Not a directory"},
        // The system would make the folder named by the text before the NUL.
        {"folder holding a NUL", {true, (temp_.path() / "cut").string() + std::string("\0rest", 5), kNowhere, "tok"},
         "mkdir folder: the path holds a NUL byte"},
        {"folder ending in a NUL", {true, (temp_.path() / "cut").string() + std::string(1, '\0'), kNowhere, "tok"},
         "mkdir folder: the path holds a NUL byte"},
    };
    // No case succeeds, so every case starts from the same untouched state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = sync_start(*state_, c.settings);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(sync_status(*state_), (SyncStatus{false, "", std::nullopt, std::nullopt, 0, "earlier"}));
        // An empty token shows the settings were not stored.
        EXPECT_EQ(state_->settings->copy().token, "");
        EXPECT_EQ(generation(), 0u);
        // An empty slot shows no run began.
        EXPECT_FALSE(state_->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
    }
    // Neither folder was made, not even the part before a NUL byte.
    EXPECT_FALSE(fs::exists(temp_.path() / "new"));
    EXPECT_FALSE(fs::exists(temp_.path() / "cut"));
}

TEST_F(CommandsTest, StartCreatesTheFolderStoresSettingsAndClearsTheError) {
    const fs::path folder = temp_.path() / "home" / "Velnor Drive" / "deep";
    state_->last_error->store("pull: earlier");
    // Kept across the start and reported in its status.
    state_->last_push_at->store("2024-01-01T00:00:00+00:00");
    // Neither `enabled` nor `api_base` is judged.
    const SyncSettings settings{false, folder.string(), "", "tok"};

    auto started = sync_start(*state_, settings);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The last-error field is now empty; the folder was made with all its missing parents.
    EXPECT_EQ(*started, (SyncStatus{true, folder.string(), "2024-01-01T00:00:00+00:00", std::nullopt, 0, std::nullopt}));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(state_->settings->copy(), settings);
    EXPECT_EQ(generation(), 1u);
    EXPECT_TRUE(state_->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
}

TEST_F(CommandsTest, StartWhileRunningIsRefusedAndKeepsTheSettings) {
    const fs::path folder = temp_.path() / "sync";
    ASSERT_TRUE(sync_start(*state_, settings_for(folder)).has_value());

    // A different folder and token, both refused before anything changes.
    auto again = sync_start(*state_, SyncSettings{true, (temp_.path() / "other").string(), "x", "other"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Sync già attivo");
    EXPECT_EQ(state_->settings->copy(), settings_for(folder));
    EXPECT_FALSE(fs::exists(temp_.path() / "other"));
    EXPECT_EQ(generation(), 1u);
}

TEST_F(CommandsTest, StopKeepsFolderTimesAndErrorAndWorksWhileStopped) {
    // Stopping when nothing runs does not fail; it returns the plain status.
    const SyncStatus before = sync_stop(*state_);
    EXPECT_EQ(before, (SyncStatus{false, "", std::nullopt, std::nullopt, 0, std::nullopt}));

    const fs::path folder = temp_.path() / "sync";
    ASSERT_TRUE(sync_start(*state_, settings_for(folder)).has_value());
    const SyncStatus stopped = sync_stop(*state_);
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.folder, folder.string());
    EXPECT_FALSE(state_->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
    // A second stop changes nothing.
    EXPECT_EQ(sync_stop(*state_), stopped);
}

TEST_F(CommandsTest, ALaterStartDoesNotReviveTheEarlierRun) {
    const fs::path folder = temp_.path() / "sync";
    ASSERT_TRUE(sync_start(*state_, settings_for(folder)).has_value());
    // A copy kept past the stop, to check its token afterwards.
    const SyncRun first = *latest_run(*state_);
    sync_stop(*state_);
    ASSERT_TRUE(sync_start(*state_, settings_for(folder)).has_value());
    const SyncRun second = *latest_run(*state_);

    // The second start made a fresh token, so the first stop ended only the first run.
    EXPECT_FALSE(first.token().still_running());
    EXPECT_TRUE(second.token().still_running());
    // The earlier set of tasks ends at its checks; the later one goes on.
    EXPECT_TRUE(first.join_for(10s));
    EXPECT_TRUE(second.token().still_running());
    EXPECT_FALSE(second.ended());

    // Stopping the earlier run again leaves the later one alone.
    first.stop();
    // The push sender slot now belongs to the second run, so the first run's stop leaves it
    // filled.
    EXPECT_TRUE(second.token().still_running());
    EXPECT_TRUE(state_->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
    second.stop();
    EXPECT_FALSE(second.token().still_running());
    // Only the owning run's stop empties the slot.
    EXPECT_FALSE(state_->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
    EXPECT_TRUE(second.join_for(10s));
}

TEST(SyncDefaultFolder, IsTheProfileFolderOrTheCurrentOneJoinedWithVelnorDrive) {
    const char* old = std::getenv("HOME");
    // HOME is saved so it can be restored after the test.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(sync_default_folder(), "/home/ada/Velnor Drive");
    // A lone 0xE9 byte is invalid UTF-8 and comes out as U+FFFD (EF BF BD).
    setenv("HOME", "/home/caf\xE9", 1);
    EXPECT_EQ(sync_default_folder(), "/home/caf\xEF\xBF\xBD/Velnor Drive");
    unsetenv("HOME");
    // Without HOME, the folder is taken relative to the current folder.
    EXPECT_EQ(sync_default_folder(), "./Velnor Drive");

    // Puts HOME back as it was, or leaves it unset if it was unset.
    saved ? setenv("HOME", saved->c_str(), 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace velnor::sync
