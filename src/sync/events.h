#pragma once
// What the engine tells the page.
// - `status_snapshot`: the status under the five locks settings, running,
//   last_push_at, last_pull_at, last_error, always in that order.
// - `emit_status`, `emit_activity`, `report_error`: events `sync:status`,
//   `sync:activity`, `sync:error`; an emission that fails is ignored, and none
//   happens while a lock is held. `report_error` stores the message as the
//   last error, logs it, emits `sync:error`, then `sync:status`.
// - `write_sync_status` / `write_sync_activity`: the compact JSON text, keys
//   in field order; `sync_status_json` / `sync_activity_json`: the same as an
//   ordered value (a plain nlohmann::json would sort the keys). Events go out
//   through EventEmitter::emit_ordered.
// - `rfc3339_timestamp`: UTC, offset "+00:00", fraction of 0, 3, 6 or 9 digits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/sync/state.h"

namespace velnor::sync {

struct SyncStatus {
    bool running = false;
    std::string folder;
    std::optional<std::string> last_push_at;
    std::optional<std::string> last_pull_at;
    std::uint64_t queue_size = 0;
    std::optional<std::string> error;

    bool operator==(const SyncStatus&) const = default;
};

struct SyncActivity {
    std::string kind;
    std::string path;
    std::optional<std::string> message;
    std::string at;
};

inline constexpr std::string_view kStatusEvent = "sync:status";
inline constexpr std::string_view kActivityEvent = "sync:activity";
inline constexpr std::string_view kErrorEvent = "sync:error";

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
std::string rfc3339_timestamp(SysNanos time);
std::string rfc3339_now();

nlohmann::ordered_json sync_status_json(const SyncStatus& status);
nlohmann::ordered_json sync_activity_json(const SyncActivity& activity);
std::string write_sync_status(const SyncStatus& status);
std::string write_sync_activity(const SyncActivity& activity);

SyncStatus status_snapshot(const SyncState& state);
SyncStatus status_snapshot(const SyncContext& context);

void emit_status(const SyncContext& context);
void emit_activity(const SyncContext& context, std::string_view kind, const std::filesystem::path& path,
                   std::optional<std::string> message);
void report_error(const SyncContext& context, std::string message);

}  // namespace velnor::sync
