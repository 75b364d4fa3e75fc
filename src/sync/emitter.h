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
};

using EmitterRef = std::shared_ptr<EventEmitter>;

}  // namespace velnor::sync
