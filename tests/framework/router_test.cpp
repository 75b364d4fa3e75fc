// The router through the real permission authority: who may call, and that
// every invocation is answered once whatever the command does.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "framework/app/app_core.h"
#include "manifest/capability.h"
#include "runtime/spawn.h"

namespace velnor::fw {
namespace {

// Stands in for the app area, with commands that fail in every way a command can.
class FailingArea final : public Plugin {
public:
    std::string_view name() const override { return "app"; }
    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        if (request.command == "name") throw std::runtime_error("broken");
        if (request.command == "identifier") {
            std::string text = request.args.at("n").get<std::string>();  // a read that throws on a number
            return reply(Json(text));
        }
        if (request.command == "version") {
            // A task that throws: the task runner swallows it and drops the reply.
            runtime::spawn([reply = std::move(reply)] { throw std::runtime_error("task failed"); });
            return;
        }
        reply(Json(request.origin));
    }
};

struct Answer {
    bool ok;
    Json value;
};

class Router : public ::testing::Test {
protected:
    std::shared_ptr<AppCore> core_ = [] {
        AppContext context;
        context.authority = build_permission_authority(manifest::capabilities_json, "http://127.0.0.1:8787").value();
        std::vector<PluginPtr> plugins;
        plugins.push_back(std::make_unique<FailingArea>());
        return std::make_shared<AppCore>(std::move(context), std::move(plugins), nullptr, nullptr,
                                         std::vector<WindowEventHandler>{});
    }();

    Answer route(const Caller& caller, Json message) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        route_invocation(*core_, caller, message, [promise](bool ok, std::string text) {
            promise->set_value(Answer{ok, Json::parse(text)});
        });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

const Caller ours{"main", "velnor://localhost", true, true};

TEST_F(Router, RefusesEveryCallerButOurTopDocument) {
    struct Case {
        Caller caller;
        std::string refusal;
    } cases[] = {
        {{"other", "velnor://localhost", true, true}, "window `other` may not invoke commands"},
        {{"main", "velnor://localhost", false, true}, "a frame inside the page may not invoke commands"},
        {{"main", "null", false, true}, "a frame inside the page may not invoke commands"},
        {{"main", "http://127.0.0.1:8787", true, true}, "the page http://127.0.0.1:8787 is not the application's own"},
        {{"main", "velnor://localhost", true, false}, "the window is not showing one of the application's pages"},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"plugin:app|tauri_version", "sync_status"}) {
            Answer answer = route(c.caller, {{"cmd", cmd}, {"args", Json::object()}});
            EXPECT_FALSE(answer.ok) << cmd;
            EXPECT_EQ(answer.value, std::string(cmd) + " not allowed: " + c.refusal);
        }
    }
    Answer answer = route(ours, {{"cmd", "plugin:app|tauri_version"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "velnor://localhost") << "the command sees the caller's origin";
}

TEST_F(Router, AnswersEveryFailureOfACommandAsAnError) {
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"plugin:app|name", Json::object(), "command plugin:app|name failed: broken"},
        {"plugin:app|identifier", {{"n", 5}}, "invalid args for command `plugin:app|identifier`: type must be string, but is number"},
        {"plugin:app|version", Json::object(), "command plugin:app|version ended without an answer"},
        {"plugin:app|name", Json::array({1}), "invalid args for command plugin:app|name: expected an object"},
        {"nothing_of_ours", Json::object(), "Command nothing_of_ours not found"},
    };
    for (const auto& c : cases) {
        Answer answer = route(ours, {{"cmd", c.cmd}, {"args", c.args}});
        EXPECT_FALSE(answer.ok) << c.cmd;
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_EQ(route(ours, Json::array({"plugin:app|name"})).value, "invalid invocation: expected {cmd, args}");
}

TEST(ParseInvocation, RefusesNestingTooDeepToAnswerAndTakesTheRest) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {R"({"cmd":"x","args":{"v":)" + nested(4000) + "}}", true},
        {R"({"cmd":"x","args":{"v":)" + nested(5000) + "}}", false},
        {R"({"cmd":"x","args":{"v":)" + nested(1'000'000) + "}}", false},
        {R"({"cmd":"x","args":{"v":")" + std::string(100'000, '[') + R"("}})", true},  // brackets in a string
        {R"({"cmd":"x","args":{"v":"\"[[["}})", true},
        {"{\"cmd\":", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto message = parse_invocation(c.text);
        EXPECT_EQ(message.has_value(), c.taken) << c.text.substr(0, 40);
    }
    EXPECT_EQ(parse_invocation(nested(5000)).error(), "invalid invocation: nested deeper than 4096 levels");
}

}  // namespace
}  // namespace velnor::fw
