#pragma once
// The real engine as the program holds it: one sync state over a data folder,
// started with fixed settings, stopped and started again, or replaced by a
// new state on the same data as a restarted program would make.
//
// A state whose tasks do not end in time after a stop is kept alive, never
// destroyed under their feet; the simulation then goes on with a new one.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/sync/commands.h"
#include "src/sync/emitter.h"
#include "src/sync/state.h"

namespace velnor::sim {

// Counts what the engine tells the page, and keeps the activities.
class EventLog : public sync::EventEmitter {
public:
    struct Activity {
        std::string kind;
        std::string path;
    };

    void emit(std::string_view event, const nlohmann::json& payload) override;

    // What the engine said, in the order it said it, for a verbose run.
    struct Said {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    std::size_t count(std::string_view event) const;
    std::vector<Activity> activities() const;
    std::vector<Said> said() const;
    // The messages of sync:error, oldest first.
    std::vector<std::string> errors() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> counts_;
    std::vector<Activity> activities_;
    std::vector<std::string> errors_;
    std::vector<Said> said_;
};

class EngineHost {
public:
    EngineHost(std::filesystem::path data_folder, sync::SyncSettings settings, sync::Timings timings);

    // Makes a state when there is none, then starts it.
    std::expected<void, std::string> start();
    // sync_stop, then sync_start on the same state.
    std::expected<void, std::string> restart_quickly();
    // sync_stop, then waits up to `limit` for every task to end and drops the
    // state; false when some task was still running.
    bool stop_and_drop(std::chrono::milliseconds limit);

    std::optional<sync::SyncStatus> status() const;
    // A push refused in this run and not made since: only a new start sends that content again.
    bool push_refused() const;
    EventLog& events() { return *events_; }
    const EventLog& events() const { return *events_; }

private:
    std::filesystem::path data_folder_;
    sync::SyncSettings settings_;
    sync::Timings timings_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    std::optional<sync::SyncState> state_;
    std::vector<sync::SyncState> retired_;  // stopped, with tasks that had not ended
};

}  // namespace velnor::sim
