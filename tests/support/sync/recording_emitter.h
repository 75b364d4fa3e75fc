#pragma once
// An EventEmitter that keeps every event it is given, from any thread, in
// the order they came. Payloads are kept as plain JSON, keys sorted; a test
// that checks key order needs an emitter of its own.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/sync/emitter.h"

namespace velnor::test_support {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class RecordingEmitter : public sync::EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }

    // A copy, so the caller reads it while tasks go on emitting.
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace velnor::test_support
