// One invocation of the page, from its message to its answer:
//   1. the caller must be the top document of window `main`, on our own origin;
//   2. "plugin:AREA|NAME" passes the permission check, then goes to the area;
//   3. any other name goes to the application's dispatch;
//   4. a name nobody takes is "Command {} not found".
// Whatever a command throws, on this thread or on a task of its own, ends as
// an error answer: the page's promise always settles and the program lives on.
#include <exception>

#include <fmt/format.h>

#include "framework/app/app_core.h"

namespace velnor::fw {

namespace {

struct Route {
    std::string area;  // empty for the application's own commands
    std::string name;
};

std::expected<Route, std::string> parse_command(const std::string& cmd) {
    if (!cmd.starts_with("plugin:")) return Route{{}, cmd};
    auto bar = cmd.find('|');
    if (bar == std::string::npos || bar == 7 || bar + 1 == cmd.size())
        return std::unexpected("invalid plugin command " + cmd);
    return Route{cmd.substr(7, bar - 7), cmd.substr(bar + 1)};
}

std::expected<void, std::string> check_caller(const Caller& caller, const std::string& cmd) {
    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("{} not allowed: {}", cmd, why)); };
    if (caller.window_label != "main")
        return refuse(fmt::format("window `{}` may not invoke commands", caller.window_label));
    if (!caller.top_frame) return refuse("a frame inside the page may not invoke commands");
    if (caller.origin != kAppOrigin)
        return refuse(fmt::format("the page {} is not the application's own", caller.origin));
    if (!caller.document_ours) return refuse("the window is not showing one of the application's pages");
    return {};
}

// The exception's text without the JSON library's own prefix.
std::string what_of(const std::exception& error) {
    std::string_view what = error.what();
    if (what.starts_with("[json.exception.")) {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Runs one command body; an exception becomes its error answer.
void guarded(const std::string& cmd, const Responder& responder, const std::function<void()>& body) {
    try {
        body();
    } catch (const Json::type_error& error) {
        responder.reject(Json(fmt::format("invalid args for command `{}`: {}", cmd, what_of(error))));
    } catch (const std::exception& error) {
        responder.reject(Json(fmt::format("command {} failed: {}", cmd, what_of(error))));
    } catch (...) {
        responder.reject(Json(fmt::format("command {} failed", cmd)));
    }
}

}  // namespace

void route_invocation(AppCore& core, const Caller& caller, Json message, Responder::TextReply reply) {
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        Responder(std::move(reply)).reject(Json("invalid invocation: expected {cmd, args}"));
        return;
    }
    const std::string cmd = message["cmd"].get<std::string>();
    Responder responder(std::move(reply), fmt::format("command {} ended without an answer", cmd));
    if (auto allowed = check_caller(caller, cmd); !allowed) {
        responder.reject(Json(allowed.error()));
        return;
    }
    InvokeBody body;
    if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            responder.reject(Json("invalid args for command " + cmd + ": expected an object"));
            return;
        }
        body.args = std::move(*args);  // a large array is not copied again
    }
    auto route = parse_command(cmd);
    if (!route) {
        responder.reject(Json(route.error()));
        return;
    }

    if (!route->area.empty()) {
        Plugin* area = core.area(route->area);
        if (!area) {
            responder.reject(Json("plugin " + route->area + " not found"));
            return;
        }
        auto grant = core.context.authority.check(route->area, route->name, caller.window_label,
                                                  caller.origin == kAppOrigin);
        if (!grant) {
            responder.reject(Json(grant.error()));
            return;
        }
        InvokeRequest request{caller.window_label, caller.origin, route->name, std::move(body.args),
                              std::move(grant->command_scope), std::move(grant->global_scope)};
        guarded(cmd, responder, [&] { area->invoke(core, std::move(request), responder.as_reply()); });
        return;
    }

    guarded(cmd, responder, [&] {
        bool taken = core.dispatch &&
                     core.dispatch(Invocation{cmd, std::move(body), caller.window_label, responder, core.handle()});
        if (!taken) responder.reject(Json("Command " + cmd + " not found"));
    });
}

}  // namespace velnor::fw
