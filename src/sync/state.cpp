/*
 * Builds the engine's shared state. It finds the data folder, makes the folder and the database
 * file private, opens the database and creates its table. It then wraps each piece of state in its
 * own ranked cell. Every failure comes back as one text whose prefix names the step.
 */
#include "src/sync/state.h"

#include <system_error>

#include "platform/known_folders.h"
#include "platform/private_files.h"

namespace velnor::sync {

// The state's SyncContext part, converted by reference; the push sender cell is not part of it.
SyncContext make_sync_context(const SyncState& state) { return static_cast<const SyncContext&>(state); }

std::expected<SyncState, std::string> create_sync_state(EmitterRef app_handle, Timings timings) {
    return create_sync_state_in(std::move(app_handle), platform::data_folder(), timings);
}

std::expected<SyncState, std::string> create_sync_state_in(
    EmitterRef app_handle, std::expected<std::filesystem::path, std::string> data_folder, Timings timings) {
    // The platform's error text follows "data dir: "; the later steps use "mkdir data: ", "sqlite
    // open: " and "sqlite init: ".
    if (!data_folder) return std::unexpected("data dir: " + data_folder.error());

    // The rows name the user's files: for the user's eyes only.
    if (const std::error_code error = platform::make_private_folder(*data_folder); error)
        return std::unexpected("mkdir data: " + error.message());

    const std::filesystem::path database_path = *data_folder / kDatabaseFileName;
    // SQLite gives its journals the rights of the database file.
    platform::make_private_file(database_path);

    // Linux file names are bytes: SQLite gets them unchanged.
    auto database = Database::open(database_path.native());
    if (!database) return std::unexpected("sqlite open: " + database.error());

    if (auto schema = sync_table::create(*database); !schema) {
        return std::unexpected("sqlite init: " + schema.error());
    }

    // A fresh state starts disabled, with no folder or token, the build's service origin as
    // api_base, empty status texts and no push sender in the slot.
    return SyncState{
        SyncContext{
            .app_handle = std::move(app_handle),
            .settings = make_cell(
                SyncSettings{.enabled = false, .folder = {}, .api_base = VELNOR_SERVICE_ORIGIN, .token = {}},
                CellRank::settings),
            .db = make_cell(std::move(*database), CellRank::db),
            .self_writes = make_cell(SelfWriteList{}, CellRank::self_writes),
            .running = make_cell(RunState{}, CellRank::running),
            .last_push_at = make_cell(OptionalText{}, CellRank::last_push_at),
            .last_pull_at = make_cell(OptionalText{}, CellRank::last_pull_at),
            .last_error = make_cell(OptionalText{}, CellRank::last_error),
            .unconfirmed_uploads = make_cell(UnconfirmedUploads{}, CellRank::unconfirmed_uploads),
            .push_refusals = make_cell(PushRefusals{}, CellRank::push_refusals),
            .remote_folders = make_cell(RemoteFolderCache{}, CellRank::remote_folders),
            .timings = timings,
        },
        make_cell(std::optional<PushSender>{}, CellRank::push_sender),
    };
}

}  // namespace velnor::sync
