/*
 * Implements the sync commands over the shared state: start checks the settings, makes the folder,
 * opens a new run generation and spawns its three tasks; stop ends the current run and clears the
 * push sender. Started runs are kept in runs for latest_run and join_runs.
 */
#include "src/sync/commands.h"

#include <system_error>
#include <vector>

#include "platform/known_folders.h"
#include "runtime/spawn.h"
#include "src/sync/display_path.h"
#include "src/sync/events.h"
#include "src/sync/tasks.h"
#include "src/sync/url_scheme.h"

namespace velnor::sync {

SyncStatus sync_status(const SyncState& state) { return status_snapshot(state); }

std::expected<SyncStatus, std::string> sync_start(const SyncState& state, SyncSettings settings) {
    // Checked in this order, so an active sync rejects before the settings are looked at.
    if (state.running->copy().running) return std::unexpected(std::string("Sync già attivo"));
    if (settings.folder.empty()) return std::unexpected(std::string("Cartella non impostata"));
    if (settings.token.empty()) return std::unexpected(std::string("Token non disponibile (login richiesto)"));
    // Every request carries the token: in the clear only to this machine.
    if (is_clear_off_loopback(settings.api_base)) return std::unexpected(std::string(kClearServiceRefused));

    // The system takes paths as C strings: it would make the folder named by the text before the NUL.
    if (settings.folder.find('\0') != std::string::npos)
        return std::unexpected(std::string("mkdir folder: the path holds a NUL byte"));
    const std::filesystem::path folder(settings.folder);
    std::error_code error;
    // The error_code overload reports failure instead of throwing; an existing folder is not an
    // error.
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("mkdir folder: " + error.message());

    state.settings->store(std::move(settings));
    // The generation is bumped under the same lock that sets running, and the new value is what
    // this run's RunToken carries.
    const std::uint64_t generation = state.running->with_lock([](RunState& run) {
        run.running = true;
        return ++run.generation;
    });
    state.last_error->store(std::nullopt);

    // Each start gets a fresh channel; storing its sender replaces the previous run's one.
    auto [sender, receiver] = runtime::make_channel<std::filesystem::path>();
    state.push_sender->store(sender);

    const RunToken run(state.running, generation);
    RunTasks tasks;
    tasks.watch_and_push = runtime::spawn([context = make_sync_context(state), run, folder,
                                           queue = std::move(receiver), sender,
                                           successor = state.push_sender]() mutable {
        watch_and_push_task(std::move(context), run, folder, std::move(queue), std::move(sender),
                            std::move(successor));
    });
    tasks.periodic_pull = runtime::spawn([context = make_sync_context(state), run]() mutable {
        periodic_pull_task(std::move(context), run);
    });
    // The scan reports through a context only what a turn of it throws.
    tasks.initial_scan = runtime::spawn([db = state.db, folder, sender, timings = state.timings,
                                         context = make_sync_context(state)]() mutable {
        initial_scan_task(std::move(db), folder, std::move(sender), timings,
                          [&context](std::string message) { report_error(context, std::move(message)); },
                          context.clock);
    });
    const SyncRun started(run, state.running, state.push_sender, std::move(tasks));
    // Runs that have ended are dropped before this one is added, so the list grows only by runs
    // not yet ended.
    state.runs->with_lock([&](std::vector<SyncRun>& runs) {
        std::erase_if(runs, [](const SyncRun& earlier) { return earlier.ended(); });
        runs.push_back(started);
    });

    return status_snapshot(state);
}

SyncStatus sync_stop(const SyncState& state) {
    // Two separate statements, so no cell is taken while another is held.
    state.running->with_lock(stop_current_run);
    state.push_sender->store(std::nullopt);
    return status_snapshot(state);
}

// A copy of the newest run, or none before the first start.
std::optional<SyncRun> latest_run(const SyncState& state) {
    return state.runs->with_lock([](const std::vector<SyncRun>& runs) -> std::optional<SyncRun> {
        if (runs.empty()) return std::nullopt;
        return runs.back();
    });
}

bool join_runs(const SyncState& state, std::chrono::nanoseconds limit) {
    // One deadline bounds the whole wait; e.g. 5 s over two runs whose first takes 3 s leaves
    // about 2 s for the second. The copy keeps the runs cell unlocked while waiting.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& run : state.runs->copy())
        if (!run.join_for(deadline - std::chrono::steady_clock::now())) return false;
    return true;
}

std::string sync_default_folder() {
    // Falls back to the current directory when no profile folder is known.
    const std::filesystem::path profile = platform::profile_folder().value_or(std::filesystem::path("."));
    return display_path(profile / "Velnor Drive");
}

}  // namespace velnor::sync
