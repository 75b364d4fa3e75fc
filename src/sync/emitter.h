#pragma once
// The engine reaches the page only through this interface: the framework's
// application handle implements it, tests record what passes through it.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velnor::sync {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Delivers `payload` as event `event` to every listener of the page.
    // Callable from any thread; events keep the order in which they were emitted.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // The engine's records go out through this one, keys in their field order.
    // Override it to keep that order; by default the keys are sorted by `emit`.
    virtual void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
        emit(event, nlohmann::json::parse(payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    }
};

using EmitterRef = std::shared_ptr<EventEmitter>;

}  // namespace velnor::sync
