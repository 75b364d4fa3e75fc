/*
 * Builds the status and activity records the page receives and emits them. A status snapshot
 * copies five shared cells through with_locks. Records become ordered JSON, so their keys leave in
 * assignment order. Emissions pass through the emitter, and their failures are swallowed.
 * report_error chains a store, a log line, an error event and a fresh status.
 */
#include "src/sync/events.h"

#include <fmt/format.h>

#include "src/sync/display_path.h"
#include "src/sync/log.h"

namespace velnor::sync {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

SyncStatus snapshot(const Cell<SyncSettings>& settings, const Cell<RunState>& running,
                    const Cell<OptionalText>& last_push_at, const Cell<OptionalText>& last_pull_at,
                    const Cell<OptionalText>& last_error) {
    return with_locks(
        [](const SyncSettings& s, const RunState& run, const OptionalText& push, const OptionalText& pull,
           const OptionalText& error) {
            // Snapshots built here always report a queue_size of 0.
            return SyncStatus{run.running, s.folder, push, pull, 0, error};
        },
        settings, running, last_push_at, last_pull_at, last_error);
}

void emit(const EmitterRef& app_handle, std::string_view event, const Json& payload) {
    // Without an emitter, every emission is a no-op.
    if (!app_handle) return;
    try {
        app_handle->emit_ordered(event, payload);
    } catch (...) {
        // A refused emission is dropped; the state is not touched by it.
    }
}

}  // namespace

std::string rfc3339_timestamp(SysNanos time) {
    using namespace std::chrono;
    // floor, unlike a plain cast, keeps nanos in [0, 1e9) before the epoch: -0.5 s gives seconds
    // -1 and nanos 500000000.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto nanos = (time - seconds).count();
    std::string fraction;
    if (nanos == 0) {
        fraction = "";
    } else if (nanos % 1'000'000 == 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss clock(seconds - day);
    // The offset can be fixed at "+00:00" because the time point is on the system clock, which
    // counts UTC.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction);
}

std::string rfc3339_now() {
    // The cast is needed because system_clock's own period need not be nanoseconds.
    return rfc3339_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

nlohmann::ordered_json sync_status_json(const SyncStatus& status) {
    // Key order on the wire follows the order of these assignments; reordering the lines changes
    // the emitted text.
    Json json = Json::object();
    json["running"] = status.running;
    json["folder"] = status.folder;
    json["last_push_at"] = optional_text(status.last_push_at);
    json["last_pull_at"] = optional_text(status.last_pull_at);
    json["queue_size"] = status.queue_size;
    json["error"] = optional_text(status.error);
    return json;
}

nlohmann::ordered_json sync_activity_json(const SyncActivity& activity) {
    Json json = Json::object();
    json["kind"] = activity.kind;
    json["path"] = activity.path;
    json["message"] = optional_text(activity.message);
    json["at"] = activity.at;
    return json;
}

// Texts are valid UTF-8 by construction (display_path); replace, never throw.
std::string write_sync_status(const SyncStatus& status) {
    // -1 means compact output with no indentation; replace puts substitutes in place of bad UTF-8
    // instead of throwing.
    return sync_status_json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_sync_activity(const SyncActivity& activity) {
    return sync_activity_json(activity).dump(-1, ' ', false, Json::error_handler_t::replace);
}

SyncStatus status_snapshot(const SyncState& state) {
    return snapshot(*state.settings, *state.running, *state.last_push_at, *state.last_pull_at, *state.last_error);
}

SyncStatus status_snapshot(const SyncContext& context) {
    return snapshot(*context.settings, *context.running, *context.last_push_at, *context.last_pull_at,
                    *context.last_error);
}

void emit_status(const SyncContext& context) {
    // The snapshot is copied out first, so the locks are released before emit runs.
    const SyncStatus status = status_snapshot(context);
    emit(context.app_handle, kStatusEvent, sync_status_json(status));
}

void emit_activity(const SyncContext& context, std::string_view kind, const std::filesystem::path& path,
                   std::optional<std::string> message) {
    // The `at` field is stamped when the event is built, not when the activity occurred.
    const SyncActivity activity{std::string(kind), display_path(path), std::move(message), rfc3339_now()};
    emit(context.app_handle, kActivityEvent, sync_activity_json(activity));
}

void report_error(const SyncContext& context, std::string message) {
    // The message may quote a path's bytes; the page only takes UTF-8.
    message = display_text(message);
    // The error is stored before emit_status so the status that follows carries it.
    context.last_error->store(message);
    log_record(spdlog::level::err, message);
    emit(context.app_handle, kErrorEvent, Json(message));
    emit_status(context);
}

}  // namespace velnor::sync
