/*
 * Adapts the application handle to the sync engine's emitter: plain JSON passes straight through,
 * ordered JSON goes as text.
 */
#pragma once
// The engine's event emitter over the application handle.
#include "framework/app/app.h"
#include "src/sync/emitter.h"

namespace velnor::app {

class AppEmitter final : public sync::EventEmitter {
public:
    explicit AppEmitter(fw::AppHandle app) : app_(std::move(app)) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { app_.emit(event, payload); }
    void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        // Compact dump; invalid UTF-8 is replaced instead of throwing.
        app_.emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

private:
    fw::AppHandle app_;
};

}  // namespace velnor::app
