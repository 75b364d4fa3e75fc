// One invocation of the page, from its message to its answer:
//   1. the caller must be the window `main` showing one of our own pages;
//   2. "plugin:AREA|NAME" passes the permission check, then goes to the area;
//   3. any other name goes to the application's dispatch;
//   4. a name nobody takes is "Command {} not found".
#include "framework/app_core.h"

namespace velnor::fw {

namespace {

// The split of a command name; area is non-empty only for "plugin:" commands.
struct Route {
    std::string area;  // empty for the application's own commands
    std::string name;
};

// Only names that start with "plugin:" are split, at the first '|': "plugin:fs|read" gives area
// "fs" and name "read", and the name may itself contain '|'. Index 7 is just past the prefix, so
// "plugin:|read" (empty area), "plugin:fs|" (empty name) and a name with no bar are errors.
std::expected<Route, std::string> parse_command(const std::string& cmd) {
    if (!cmd.starts_with("plugin:")) return Route{{}, cmd};
    auto bar = cmd.find('|');
    if (bar == std::string::npos || bar == 7 || bar + 1 == cmd.size())
        return std::unexpected("invalid plugin command " + cmd);
    return Route{cmd.substr(7, bar - 7), cmd.substr(bar + 1)};
}

// The window label is checked before the page origin, so a foreign window on a foreign page gets
// the label error.
std::expected<void, std::string> check_caller(const Window& window, const std::string& cmd) {
    if (window.label() != "main")
        return std::unexpected(cmd + " not allowed: window `" + window.label() + "` may not invoke commands");
    if (window.origin() != kAppOrigin)
        return std::unexpected(cmd + " not allowed: the page " + window.origin() + " is not the application's own");
    return {};
}

}  // namespace

void route_invocation(AppCore& core, Window& window, const Json& message, Responder::TextReply text_reply) {
    // Adapts an area's result to the text channel: a success flag plus the JSON dump of either the
    // value or the error, so string errors arrive as JSON strings.
    Reply reply = [text_reply](InvokeResult result) {
        text_reply(result.has_value(), result ? result->dump() : result.error().dump());
    };
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply(std::unexpected(Json("invalid invocation: expected {cmd, args}")));
        return;
    }
    const std::string cmd = message["cmd"].get<std::string>();
    InvokeBody body;
    // A missing or null "args" leaves the body's default; any other value that is not an object is
    // rejected.
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            reply(std::unexpected(Json("invalid args for command " + cmd + ": expected an object")));
            return;
        }
        body.args = *args;
    }

    // The caller is checked before the name is parsed, so any window other than the application's
    // own page gets the same refusal for valid and malformed names.
    if (auto caller = check_caller(window, cmd); !caller) {
        reply(std::unexpected(Json(caller.error())));
        return;
    }
    auto route = parse_command(cmd);
    if (!route) {
        reply(std::unexpected(Json(route.error())));
        return;
    }

    if (!route->area.empty()) {
        Plugin* area = core.area(route->area);
        if (!area) {
            reply(std::unexpected(Json("plugin " + route->area + " not found")));
            return;
        }
        // Permission is checked only once the area is known to exist, so an unknown area reports
        // "not found" rather than a permission error.
        auto grant = core.context.authority.check(route->area, route->name, window.label(), true);
        if (!grant) {
            reply(std::unexpected(Json(grant.error())));
            return;
        }
        // The grant's scopes travel inside the request, so the area works with exactly what the
        // check allowed.
        InvokeRequest request{window.label(), window.origin(), route->name, std::move(body.args),
                              std::move(grant->command_scope), std::move(grant->global_scope)};
        area->invoke(core, std::move(request), std::move(reply));
        return;
    }

    Responder responder(std::move(text_reply));
    // Without a dispatch function taken stays false. A dispatch may answer through the responder
    // and still return false; in that case no second answer is sent.
    bool taken = core.dispatch && core.dispatch(Invocation{cmd, std::move(body), window.label(), responder, core.handle()});
    if (!taken && !responder.answered()) responder.reject(Json("Command " + cmd + " not found"));
}

}  // namespace velnor::fw
