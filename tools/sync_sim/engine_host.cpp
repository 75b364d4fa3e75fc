/*
 * Hosts the real sync engine for the simulation. EventLog records what the engine emits under one
 * mutex and hands out copies, so readers never hold the lock while the engine keeps emitting.
 * EngineHost creates a sync state on the data folder only when it has none, then starts, restarts
 * or stops it. A state whose runs do not join in time is moved into retired_ rather than
 * destroyed, and the next start makes a fresh state over the same data.
 */
#include "tools/sync_sim/engine_host.h"

#include <algorithm>
#include <thread>

#include "src/sync/events.h"

namespace velnor::sim {

using namespace std::chrono_literals;

void EventLog::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    // Every event is counted whatever its name; only activities and errors are also kept as text.
    ++counts_[std::string(event)];
    const auto now = std::chrono::steady_clock::now();
    if (event == sync::kActivityEvent && payload.is_object()) {
        activities_.push_back({payload.value("kind", std::string()), payload.value("path", std::string())});
        said_.push_back({now, activities_.back().kind + ": " + activities_.back().path + " (" +
                                  payload.value("message", std::string()) + ")"});
    } else if (event == sync::kErrorEvent) {
        // A string payload is kept as it is; any other payload is stored as its JSON dump.
        errors_.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
        said_.push_back({now, "error: " + errors_.back()});
    }
}

std::vector<EventLog::Said> EventLog::said() const {
    std::lock_guard lock(mutex_);
    return said_;
}

std::vector<std::string> EventLog::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::size_t EventLog::count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(event);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<EventLog::Activity> EventLog::activities() const {
    std::lock_guard lock(mutex_);
    return activities_;
}

EngineHost::EngineHost(std::filesystem::path data_folder, sync::SyncSettings settings, sync::Timings timings)
    : data_folder_(std::move(data_folder)), settings_(std::move(settings)), timings_(timings) {}

std::expected<void, std::string> EngineHost::start() {
    if (!state_) {
        auto made = sync::create_sync_state_in(events_, data_folder_, timings_);
        if (!made) return std::unexpected("create state: " + made.error());
        state_.emplace(std::move(*made));
    }
    auto started = sync::sync_start(*state_, settings_);
    if (!started) return std::unexpected("sync_start: " + started.error());
    return {};
}

std::expected<void, std::string> EngineHost::restart_quickly() {
    if (!state_) return start();
    sync::sync_stop(*state_);
    return start();
}

bool EngineHost::stop_and_drop(std::chrono::milliseconds limit) {
    if (!state_) return true;
    sync::sync_stop(*state_);
    const bool ended = sync::join_runs(*state_, limit);
    // join_runs returned false, so tasks may still be using the state; moving it into retired_
    // keeps it alive for the host's lifetime.
    if (!ended) retired_.push_back(std::move(*state_));
    state_.reset();
    return ended;
}

bool EngineHost::push_refused() const {
    if (!state_) return false;
    // A refusal counts only when it was recorded under the current run's generation, so refusals
    // from earlier starts of this state are ignored.
    const auto generation = state_->running->with_lock([](const sync::RunState& run) { return run.generation; });
    return state_->push_refusals->with_lock([&](const sync::PushRefusals& all) {
        return std::ranges::any_of(all, [&](const auto& item) { return item.second.generation == generation; });
    });
}

std::optional<sync::SyncStatus> EngineHost::status() const {
    if (!state_) return std::nullopt;
    return sync::sync_status(*state_);
}

}  // namespace velnor::sim
