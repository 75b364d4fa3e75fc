#pragma once
// The runner's stand-in for the page: every event becomes one JSON line on
// stdout, {"event": NAME, "payload": PAYLOAD}, with the payload's keys in the
// order the page receives them, flushed at once.
#include <cstdio>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/sync/emitter.h"

namespace velnor::runner {

class EventPrinter : public sync::EventEmitter {
public:
    explicit EventPrinter(std::FILE* out) : out_(out) {}
    void emit(std::string_view event, const nlohmann::json& payload) override;

private:
    std::mutex mutex_;  // one line at a time
    std::FILE* out_;
};

// The payload with the record's keys first, in record order; others after.
nlohmann::ordered_json ordered_payload(std::string_view event, const nlohmann::json& payload);

}  // namespace velnor::runner
