// The page's four sync commands: arguments in table order (`state` before
// `settings`), the body, then the answer as JSON.
#include "src/lib/shell.h"
#include "src/sync/commands.h"
#include "src/sync/events.h"

namespace velnor::app {

namespace {

using fw::Json;

// Written by the engine's own writer, which keeps the record's key order.
void resolve_status(const fw::Responder& responder, const sync::SyncStatus& status) {
    responder.resolve_text(sync::write_sync_status(status));
}

// Fetches the managed SyncState; a lookup failure's text becomes the command's rejection.
std::expected<std::shared_ptr<sync::SyncState>, std::string> state_arg(const fw::Invocation& invocation) {
    return invocation.app.state<sync::SyncState>("state", invocation.command);
}

}  // namespace

// Returns false only for a name it does not own, so other handlers can try it; every handled
// command is answered once, by resolve or reject.
bool dispatch_command(fw::Invocation invocation) {
    const std::string& name = invocation.command;
    const fw::Responder& responder = invocation.responder;

    // This command needs no state, so it is answered before the state lookup.
    if (name == "sync_default_folder") {
        responder.resolve(Json(sync::sync_default_folder()));
        return true;
    }
    if (name != "sync_status" && name != "sync_start" && name != "sync_stop") return false;

    auto state = state_arg(invocation);
    if (!state) {
        responder.reject(Json(state.error()));
        return true;
    }
    if (name == "sync_status") {
        resolve_status(responder, sync::sync_status(**state));
    } else if (name == "sync_stop") {
        resolve_status(responder, sync::sync_stop(**state));
    } else {
        const auto& body = invocation.body;
        // A raw body carries the arguments as bytes, otherwise as parsed JSON; decode_settings_arg
        // is told which.
        auto settings = sync::decode_settings_arg(body.args, body.raw ? sync::ArgsBody::bytes : sync::ArgsBody::json);
        if (!settings) {
            responder.reject(Json(settings.error()));
            return true;
        }
        auto status = sync::sync_start(**state, std::move(*settings));
        // A refused start (already running, missing folder or token, folder not made) rejects with
        // its message text.
        if (status)
            resolve_status(responder, *status);
        else
            responder.reject(Json(status.error()));
    }
    return true;
}

// The handler registered with the builder; it forwards the invocation unchanged.
bool dispatch_command_once(fw::Invocation invocation) { return dispatch_command(std::move(invocation)); }

}  // namespace velnor::app
