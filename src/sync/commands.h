#pragma once
// The four commands the page invokes, run on the main thread one at a time.
// - `sync_start` refuses, in this order: "Sync già attivo",
//   "Cartella non impostata", "Token non disponibile (login richiesto)",
//   kClearServiceRefused (an http origin off this machine), "mkdir folder: {}";
//   a refusal changes nothing. A start stores the
//   settings, opens a new run, clears the last error, makes a new push queue,
//   spawns watch-and-push, periodic pull and initial scan, and keeps the
//   run's handle in `state.runs` (run.h).
// - `sync_stop` closes the run and drops the slot's sender; the tasks end by
//   themselves at their next check. It does not wait for them: whoever must
//   know they ended joins the run's handle.
// - `sync_default_folder`: the profile folder (or ".") joined with
//   "Velnor Drive", as displayed text.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/sync/events.h"
#include "src/sync/settings.h"
#include "src/sync/state.h"

namespace velnor::sync {

inline constexpr std::string_view kClearServiceRefused =
    "Servizio non protetto: senza https la sincronizzazione funziona solo in locale";

SyncStatus sync_status(const SyncState& state);
std::expected<SyncStatus, std::string> sync_start(const SyncState& state, SyncSettings settings);
SyncStatus sync_stop(const SyncState& state);
std::string sync_default_folder();

// The handle of the last start; none before the first.
std::optional<SyncRun> latest_run(const SyncState& state);

// Waits at most `limit` for the tasks of every run kept in the state; false
// when one of them still runs.
bool join_runs(const SyncState& state, std::chrono::nanoseconds limit);

}  // namespace velnor::sync
