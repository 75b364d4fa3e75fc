/*
 * Tests create_sync_state_in, which creates the data folder, opens sync_state.db in it and runs
 * sync_table::kSchemaBatch. It returns a state whose db, settings, self_writes, running and
 * push_sender members are read through copy() or with_lock. A failure returns a message prefixed
 * by the step that failed: data dir, mkdir data, sqlite open or sqlite init. Reopening an existing
 * folder keeps its rows, and both the folder and the database end with owner-only permissions.
 * create_sync_state resolves the folder from XDG_DATA_HOME. RunToken compares a run's generation
 * with the shared RunState to tell whether that run is still the current one.
 */
#include "src/sync/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/sync/events.h"
#include "tests/support/sync/temp_folder.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// Lists "type name" for each schema object, sorted by name. It stops at the first step that fails
// or finds no row, and returns an empty list if prepare fails.
std::vector<std::string> schema_objects(Database& db) {
    auto statement = db.prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY name");
    std::vector<std::string> names;
    while (statement && statement->step().value_or(false)) names.push_back(statement->column_optional_text(0)->value());
    return names;
}

// Pins the schema batch byte for byte, including its leading empty line and the trailing line of
// twelve spaces.
TEST(SchemaBatch, IsTheExactText) {
    const std::string indent12(12, ' '), indent16(16, ' ');
    const std::vector<std::string> lines = {
        "",
        indent12 + "CREATE TABLE IF NOT EXISTS sync_state (",
        indent16 + "local_path        TEXT PRIMARY KEY,",
        indent16 + "remote_uid        TEXT UNIQUE,",
        indent16 + "hash_sha256       TEXT,",
        indent16 + "size              INTEGER,",
        indent16 + "mtime_local       INTEGER,",
        indent16 + "version_remote    INTEGER,",
        indent16 + "updated_at_remote TEXT,",
        indent16 + "kind              TEXT NOT NULL DEFAULT 'file'",
        indent12 + ");",
        indent12 + "CREATE INDEX IF NOT EXISTS idx_sync_state_uid ON sync_state(remote_uid);",
        indent12,
    };
    std::string expected;
    // The separator goes before every line but the first, so the text ends in the twelve spaces
    // with no final newline.
    for (std::size_t i = 0; i < lines.size(); ++i) expected += (i ? "\n" : "") + lines[i];
    // The length is checked as well as the text, so a change in whitespace fails here with a plain
    // count.
    EXPECT_EQ(sync_table::kSchemaBatch.size(), 536u);
    EXPECT_EQ(std::string(sync_table::kSchemaBatch), expected);
}

TEST(CreateSyncState, FirstRunCreatesFolderDatabaseAndSchema) {
    TempFolder temp("velnor-state");
    // Neither folder exists yet, so creation must make every missing parent as well.
    const fs::path data = temp.path() / "deep" / "com.velnor.drive";

    auto state = create_sync_state_in(nullptr, data);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_TRUE(fs::is_regular_file(data / "sync_state.db"));

    state->db->with_lock([](Database& db) {
        EXPECT_EQ(schema_objects(db),
                  (std::vector<std::string>{"index idx_sync_state_uid", "index sqlite_autoindex_sync_state_1",
                                            "index sqlite_autoindex_sync_state_2", "table sync_state"}));
        EXPECT_EQ(sync_table::count_rows(db).value(), 0);
    });

    const SyncSettings settings = state->settings->copy();
    // A new state starts disabled, with empty folder and token and the build's service origin as
    // api_base.
    EXPECT_EQ(settings, (SyncSettings{false, "", VELNOR_SERVICE_ORIGIN, ""}));
    EXPECT_TRUE(state->self_writes->copy().empty());
    EXPECT_FALSE(state->running->copy().running);
    EXPECT_FALSE(state->push_sender->with_lock([](auto& slot) { return slot.has_value(); }));
}

// The first state lives in its own scope, so it is destroyed before the same folder is opened a
// second time.
TEST(CreateSyncState, SecondRunKeepsEveryRow) {
    TempFolder temp("velnor-state");
    {
        auto first = create_sync_state_in(nullptr, temp.path());
        ASSERT_TRUE(first.has_value()) << first.error();
        first->db->with_lock([](Database& db) {
            auto written = sync_table::write_row(db, {.local_path = "/sync/a.txt", .remote_uid = "uid-a", .size = 3});
            ASSERT_TRUE(written.has_value()) << written.error();
        });
    }
    auto second = create_sync_state_in(nullptr, temp.path());
    ASSERT_TRUE(second.has_value()) << second.error();
    second->db->with_lock([](Database& db) {
        auto row = sync_table::read_row(db, "/sync/a.txt");
        ASSERT_TRUE(row.has_value() && row->has_value());
        EXPECT_EQ((*row)->remote_uid, "uid-a");
        // The row was written without a kind, yet reads back as "file".
        EXPECT_EQ((*row)->kind, "file");
    });
}

// In SQLite, UNIQUE rejects a repeated text but lets any number of rows hold NULL.
TEST(CreateSyncState, RemoteUidIsUniqueButNullMayRepeat) {
    TempFolder temp("velnor-state");
    auto state = create_sync_state_in(nullptr, temp.path());
    ASSERT_TRUE(state.has_value()) << state.error();
    state->db->with_lock([](Database& db) {
        auto insert = [&](const char* path, std::optional<std::string> uid) {
            return sync_table::write_row(db, {.local_path = path, .remote_uid = std::move(uid)});
        };
        EXPECT_TRUE(insert("/a", "u1").has_value());
        // The SQLite constraint message comes back unchanged as the error.
        EXPECT_EQ(insert("/b", "u1").error(), "UNIQUE constraint failed: sync_state.remote_uid");
        EXPECT_TRUE(insert("/c", std::nullopt).has_value());
        EXPECT_TRUE(insert("/d", std::nullopt).has_value());
    });
}

TEST(CreateSyncState, FailuresNameTheirStep) {
    TempFolder temp("velnor-state");
    const fs::path file_in_the_way = temp.path() / "file";
    std::ofstream(file_in_the_way) << "x";
    const fs::path text_db_folder = temp.path() / "text";
    fs::create_directories(text_db_folder);
    // Two hundred bytes of text open without complaint. The failure only appears once the schema
    // batch runs, hence the "sqlite init" step.
    std::ofstream(text_db_folder / "sync_state.db") << std::string(200, 'x');
    const fs::path folder_db = temp.path() / "folder";
    // A folder at the database's path makes the open step itself fail.
    fs::create_directories(folder_db / "sync_state.db");

    struct Case {
        const char* name;
        // Holds either a resolved data folder or the error from resolving one, which is reported
        // under "data dir".
        std::expected<fs::path, std::string> data;
        std::string error;
    };
    const Case cases[] = {
        {"data folder not resolved", std::unexpected("unknown path"), "data dir: unknown path"},
        {"a file where the data folder goes", file_in_the_way, "mkdir data: Not a directory"},
        {"a file above the data folder", file_in_the_way / "com.velnor.drive", "mkdir data: Not a directory"},
        {"the database is a folder", folder_db, "sqlite open: unable to open database file"},
        {"the database holds text", text_db_folder, "sqlite init: file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = create_sync_state_in(nullptr, c.data);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), c.error);
    }
}

// symlink_status reads the link itself, not its target, and the mask keeps only the permission
// bits.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// The rows name every synced file: other local users read none of it, whatever the umask.
TEST(CreateSyncState, DataFolderAndDatabaseAreTheOwnersAlone) {
    TempFolder temp("velnor-state");
    // Under umask 022, new folders would get 0755 and files 0644, so the 0700 and 0600 checked
    // below must be set by the code under test.
    const mode_t old_umask = ::umask(022);
    const fs::path fresh = temp.path() / "fresh" / "com.velnor.drive";
    const fs::path earlier = temp.path() / "earlier" / "com.velnor.drive";
    fs::create_directories(earlier);
    fs::permissions(earlier, fs::perms(0755));
    {
        auto first = create_sync_state_in(nullptr, earlier);
        ASSERT_TRUE(first.has_value()) << first.error();
    }
    // The earlier run's modes are loosened again, so the second open must tighten files that
    // already exist, not only new ones.
    fs::permissions(earlier / "sync_state.db", fs::perms(0644));
    fs::permissions(earlier, fs::perms(0755));
    // A link in the folder is not followed: what it points at keeps its rights.
    const fs::path elsewhere = temp.path() / "elsewhere.db";
    std::ofstream(elsewhere) << "";
    fs::permissions(elsewhere, fs::perms(0644));
    const fs::path linked = temp.path() / "linked" / "com.velnor.drive";
    fs::create_directories(linked);
    // The database name is a symlink to a file outside the data folder. Opening through it must
    // leave the target's 0644 unchanged.
    fs::create_symlink(elsewhere, linked / "sync_state.db");

    const struct {
        const char* name;
        fs::path data;
    } cases[] = {{"first run", fresh}, {"a folder and database of an earlier run", earlier}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = create_sync_state_in(nullptr, c.data);
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ(mode_of(c.data), fs::perms(0700));
        EXPECT_EQ(mode_of(c.data / "sync_state.db"), fs::perms(0600));
        // The parents are the desktop's, not ours.
        EXPECT_EQ(mode_of(c.data.parent_path()), fs::perms(0755));
    }
    // The umask is restored right after this last creation and before the assertion, so the
    // assertion cannot stop the test first.
    auto through_link = create_sync_state_in(nullptr, linked);
    ::umask(old_umask);
    ASSERT_TRUE(through_link.has_value()) << through_link.error();
    EXPECT_EQ(mode_of(elsewhere), fs::perms(0644));
}

TEST(CreateSyncState, ResolvesTheDataFolderFromTheEnvironment) {
    TempFolder temp("velnor-state");
    const char* old = std::getenv("XDG_DATA_HOME");
    // The old value, or its absence, is saved so that the variable can be put back exactly as it
    // was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    auto state = create_sync_state(nullptr);
    // Restored before any assertion, so an assertion that stops the test cannot leave the variable
    // pointing at the temporary folder.
    saved ? setenv("XDG_DATA_HOME", saved->c_str(), 1) : unsetenv("XDG_DATA_HOME");

    ASSERT_TRUE(state.has_value()) << state.error();
    // The data folder is com.velnor.drive directly under XDG_DATA_HOME.
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "com.velnor.drive" / "sync_state.db"));
}

// A RunToken holds the shared RunState and the generation it was made for. still_running is true
// only while running is set and the generation still matches.
TEST(RunToken, SeesItsOwnRunStoppedAfterALaterStart) {
    auto running = make_cell(RunState{true, 1});
    const RunToken first(running, 1);
    EXPECT_TRUE(first.still_running());

    running->with_lock([](RunState& run) { run.running = false; });
    EXPECT_FALSE(first.still_running());

    // A restart sets running again and bumps the generation to 2. The first token stays stopped
    // because its generation, 1, no longer matches.
    running->with_lock([](RunState& run) {
        run.running = true;
        ++run.generation;
    });
    const RunToken second(running, 2);
    EXPECT_FALSE(first.still_running());
    EXPECT_TRUE(second.still_running());
}

}  // namespace
}  // namespace velnor::sync
