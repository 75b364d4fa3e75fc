// The router through the real permission authority: who may call, and that
// every invocation is answered once whatever the command does.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "framework/app/app_core.h"
#include "framework/invoke/call_value.h"
#include "manifest/capability.h"
#include "runtime/spawn.h"

namespace velnor::fw {
namespace {

// Stands in for the app area, with commands that fail in every way a command can.
class FailingArea final : public Plugin {
public:
    // Takes the name app, so plugin:app|... invocations reach this plugin.
    std::string_view name() const override { return "app"; }
    // name throws in the handler itself, and identifier throws while reading its args. version's
    // task throws, so the reply it captured is destroyed unsent. Any other command answers with
    // the caller's origin.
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

// One result of the router: whether it succeeded, and the JSON parsed from the text it sent.
struct Answer {
    bool ok;
    Json value;
};

class Router : public ::testing::Test {
protected:
    // Each test gets a fresh core. Its authority comes from the bundled manifest, FailingArea is
    // its only plugin, and both pointer arguments are null.
    std::shared_ptr<AppCore> core_ = [] {
        AppContext context;
        context.authority = build_permission_authority(manifest::capabilities_json, "http://127.0.0.1:8787").value();
        std::vector<PluginPtr> plugins;
        plugins.push_back(std::make_unique<FailingArea>());
        return std::make_shared<AppCore>(std::move(context), std::move(plugins), nullptr, nullptr,
                                         std::vector<WindowEventHandler>{});
    }();

    // Routes one message and waits for its callback. The promise is shared with the callback, so
    // it outlives this call if the answer comes late. A second answer would make set_value throw,
    // so each test also checks that an invocation is answered once. No answer within 10 seconds
    // gives {false, "no answer"}.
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

// Window main, the application's own origin, the top frame and a window showing the application's
// pages; the refusal cases below take these away one at a time.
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
    // A plugin command and a bare command are refused with the same text, so who calls is checked
    // whatever the command.
    for (const auto& c : cases) {
        for (const char* cmd : {"plugin:app|tauri_version", "sync_status"}) {
            Answer answer = route(c.caller, {{"cmd", cmd}, {"args", Json::object()}});
            EXPECT_FALSE(answer.ok) << cmd;
            EXPECT_EQ(answer.value, std::string(cmd) + " not allowed: " + c.refusal);
        }
    }
    // A message without args is still routed. FailingArea's fallback answers with the origin, so
    // the command sees the caller's origin.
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
    // Every failure comes back with ok false and a text. The args type error quotes the command in
    // backticks; the non-object args error does not.
    for (const auto& c : cases) {
        Answer answer = route(ours, {{"cmd", c.cmd}, {"args", c.args}});
        EXPECT_FALSE(answer.ok) << c.cmd;
        EXPECT_EQ(answer.value, c.error);
    }
    // A message that is a list rather than an object with cmd is refused before any command is
    // looked up.
    EXPECT_EQ(route(ours, Json::array({"plugin:app|name"})).value, "invalid invocation: expected {cmd, args}");
}

TEST(ParseInvocation, RefusesNestingTooDeepToAnswerAndTakesTheRest) {
    // nested(3) is [[[]]]: depth opening brackets, then as many closing ones.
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
    // Depth 4000 sits inside two objects, so the value reaches 4002 levels, under the 4096 limit,
    // and is taken. Brackets inside a string do not count, and an escaped quote does not end the
    // string. Truncated or empty text is refused.
    for (const auto& c : cases) {
        auto message = parse_invocation(c.text);
        EXPECT_EQ(message.has_value(), c.taken) << c.text.substr(0, 40);
    }
    // A bare array of depth 5000 gives the limit in the error.
    EXPECT_EQ(parse_invocation(nested(5000)).error(), "invalid invocation: nested deeper than 4096 levels");
}

// byte_list(3, 256) gives [0,1,2,256]: count numbers cycling through 0 to 255, then an optional
// last value. The trailing comma is overwritten with the closing bracket.
std::string byte_list(size_t count, int last = -1) {
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) out += std::to_string(i % 256) + ",";
    if (last >= 0) out += std::to_string(last) + ",";
    out.back() = ']';
    return out;
}

// call_of("x", "1") gives {"cmd":"x","args":{"v":1}}: one command with its value under args.v.
std::string call_of(const std::string& cmd, const std::string& value) {
    return R"({"cmd":")" + cmd + R"(","args":{"v":)" + value + "}}";
}

// Long arrays of bytes are read as bytes for the commands that take bytes and
// are arrays again for every other; whatever would cost too much is refused
// with the limit, not read.
TEST(ParseInvocation, ReadsBytesAsBytesWithinTheLimitsOfACall) {
    struct Case {
        std::string name;
        std::string cmd;
        std::string value;
        bool bytes;     // the argument arrives as bytes
        size_t size;    // its elements (or bytes)
        bool readable;  // page_bytes reads it: every element is a byte
    } cases[] = {
        {"long bytes for an image", "plugin:image|from_bytes", byte_list(4096), true, 4096, true},
        {"long bytes for a request body", "plugin:http|fetch", byte_list(1024), true, 1024, true},
        {"long bytes for a text command", "plugin:app|version", byte_list(4096), false, 4096, true},
        {"short bytes for an image", "plugin:image|new", byte_list(1023), false, 1023, true},
        {"bytes then a larger number", "plugin:image|new", byte_list(3000, 256), false, 3001, false},
        {"bytes then a text", "plugin:image|new", byte_list(3000).replace(1, 1, "\"x\""), false, 3000, false},
        {"bytes in a list of lists", "plugin:image|new", "[" + byte_list(2000) + "]", false, 1, false},
    };
    // Only image from_bytes and http fetch get binary here. The same list for app version or image
    // new stays a JSON array, and page_bytes_count and page_bytes read either form. A 256 or a
    // string among the elements leaves page_bytes empty. A list holding a list counts as one
    // element.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = parse_invocation(call_of(c.cmd, c.value));
        ASSERT_TRUE(message) << message.error();
        const Json& v = (*message)["args"]["v"];
        EXPECT_EQ(v.is_binary(), c.bytes);
        EXPECT_EQ(page_bytes_count(v), c.size);
        auto bytes = page_bytes(v);
        ASSERT_EQ(bytes.has_value(), c.readable);
        if (bytes)
            for (size_t i = 0; i < bytes->size(); ++i) ASSERT_EQ((*bytes)[i], i % 256) << i;
    }
    // The 256 is kept as sent, as the last array element; only page_bytes refuses it.
    auto mixed = parse_invocation(call_of("plugin:image|new", byte_list(3000, 256)));
    EXPECT_EQ((*mixed)["args"]["v"].back(), 256);
    EXPECT_FALSE(page_bytes((*mixed)["args"]["v"]));

    // Eight million bytes: 8 MB as bytes, 128 MB as numbers.
    const std::string eight_million = byte_list(8'000'000);
    // For from_bytes, eight million values pass as bytes. The same list for app version, or two
    // million empty objects, would exceed the 96 MiB cost limit and is refused.
    auto image = parse_invocation(call_of("plugin:image|from_bytes", eight_million));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(page_bytes_count((*image)["args"]["v"]), 8'000'000u);
    const std::string costly = "invalid invocation: its values would take more than 96 MiB";
    EXPECT_EQ(parse_invocation(call_of("plugin:app|version", eight_million)).error(), costly);
    std::string objects = "[";
    for (int i = 0; i < 2'000'000; ++i) objects += "{},";
    objects.back() = ']';
    EXPECT_EQ(parse_invocation(call_of("plugin:image|new", objects)).error(), costly);
    // Within the limit of a call, and one byte past it.
    const std::string text(48 * 1024 * 1024 - call_of("x", "\"\"").size(), 'v');
    EXPECT_TRUE(parse_invocation(call_of("x", "\"" + text + "\"")));
    EXPECT_EQ(parse_invocation(call_of("x", "\"" + text + "v\"")).error(), "invalid invocation: larger than 48 MiB");
}

}  // namespace
}  // namespace velnor::fw
