// The shell's dispatch on an application without a display: what it takes,
// what it leaves to the framework, and the rejections it builds itself.
#include <gtest/gtest.h>

#include <optional>

#include "framework/app/app_core.h"
#include "src/lib/shell.h"

namespace velnor::app {
namespace {

using fw::Json;

// One response as the responder got it: its success flag and its text parsed as JSON.
struct Answer {
    bool ok = false;
    Json value;
};

// What one dispatch gave: whether the shell took the command, and the answer if the responder was
// called at all.
struct Dispatched {
    bool taken = false;
    std::optional<Answer> answer;
};

class Dispatch : public ::testing::Test {
protected:
    Dispatched run(std::string command, fw::InvokeBody body = {}) {
        // The slot is shared with the responder's callback, so it stays alive for any copy of the
        // responder the call keeps; it stays empty when nothing answers.
        auto answer = std::make_shared<std::optional<Answer>>();
        fw::Responder responder([answer](bool ok, std::string text) { *answer = Answer{ok, Json::parse(text)}; });
        bool taken = dispatch_command_once(fw::Invocation{std::move(command), std::move(body), "main", responder,
                                                          fw::AppHandle(core_)});
        // An unanswered call comes back with an empty answer, which the first test relies on.
        return {taken, *answer};
    }

    // The core gets no plugins, no window event handlers and no managed state, so commands that
    // need state are rejected.
    std::shared_ptr<fw::AppCore> core_ =
        std::make_shared<fw::AppCore>(fw::AppContext{}, std::vector<fw::PluginPtr>{}, nullptr, nullptr,
                                      std::vector<fw::WindowEventHandler>{});
};

TEST_F(Dispatch, LeavesOtherNamesUnanswered) {
    // Matching is exact: a change of case, a leading or trailing space, a bare prefix or a
    // plugin-style name is each left to the framework.
    for (const char* name : {"sync_Status", "sync_status ", " sync_stop", "", "plugin:app|name", "sync"}) {
        Dispatched d = run(name);
        EXPECT_FALSE(d.taken) << name;
        EXPECT_FALSE(d.answer) << name;
    }
}

TEST_F(Dispatch, WithoutManagedStateRejectsWithTheNotManagedText) {
    for (const char* name : {"sync_status", "sync_start", "sync_stop"}) {
        Dispatched d = run(name);
        ASSERT_TRUE(d.taken && d.answer) << name;
        EXPECT_FALSE(d.answer->ok);
        EXPECT_EQ(d.answer->value, fw::ManagedState::not_managed_text("state", name));
    }
    // The one command without `state` still answers.
    Dispatched folder = run("sync_default_folder", {Json{{"x", 1}}, std::nullopt});
    ASSERT_TRUE(folder.answer);
    EXPECT_TRUE(folder.answer->ok);
    EXPECT_TRUE(folder.answer->value.get<std::string>().ends_with("/Velnor Drive"));
}

}  // namespace
}  // namespace velnor::app
