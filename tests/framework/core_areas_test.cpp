// The core areas without a window; what every published command does in the
// running program is tests/program/areas_test.cpp's.
#include <gtest/gtest.h>

#include "framework/app/app_core.h"

namespace velnor::fw {
namespace {

TEST(CoreAreas, AppAnswersFromTheContext) {
    AppContext context;
    context.package_info.name = "Velnor Drive";
    // The three-part version is answered as dotted text, here "0.2.2", as the cases below expect.
    context.package_info.version = {0, 2, 2};
    context.config.identifier = "com.velnor.drive";
    // No window is involved: the core gets only the context, the core areas, two null arguments
    // and an empty list of window event handlers.
    auto core = std::make_shared<AppCore>(std::move(context), make_core_areas(), nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    const std::pair<const char*, Json> cases[] = {
        {"name", "Velnor Drive"}, {"version", "0.2.2"}, {"identifier", "com.velnor.drive"}};
    for (const auto& [command, expected] : cases) {
        // Filled by the callback; if the callback is never called it stays empty and the assertion
        // below fails rather than reading nothing.
        std::optional<InvokeResult> answer;
        // Every case sends the same request apart from the command, with an empty argument object.
        core->area("app")->invoke(*core, InvokeRequest{"main", "velnor://localhost", command, Json::object(), {}, {}},
                                  [&](InvokeResult r) { answer = std::move(r); });
        // Checks both that an answer came and that it is a success before it is unwrapped.
        ASSERT_TRUE(answer && *answer) << command;
        // The first star opens the optional, the second the success value inside the result.
        EXPECT_EQ(**answer, expected);
    }
}

// An argument of another type than the command reads is answered with the
// text that names the command and the argument; a missing one takes the
// command's fallback.
TEST(CoreAreas, MistypedArgumentsAreAnsweredWithTheirInvalidArgumentText) {
    auto core = std::make_shared<AppCore>(AppContext{}, make_core_areas(), nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    // Each row gives area, command, arguments and the exact result, error or value, so one table
    // covers rejections and fallbacks alike.
    const struct {
        const char* area;
        const char* command;
        Json args;
        InvokeResult answer;
    } cases[] = {
        {"path", "join", {{"paths", "a"}}, std::unexpected(Json("invalid args `paths` for command `join`: expected an array"))},
        {"path", "join", {{"paths", {"a", 1}}},
         std::unexpected(Json("invalid args `paths` for command `join`: expected an array of strings"))},
        {"path", "join", {{"paths", {"a", "b"}}}, Json("a/b")},
        {"path", "join", Json::object(), Json("")},
        {"path", "resolve_directory", {{"directory", "1"}},
         std::unexpected(Json("invalid args `directory` for command `resolve_directory`: expected an integer"))},
        {"path", "basename", {{"path", 7}},
         std::unexpected(Json("invalid args `path` for command `basename`: expected a string"))},
        {"path", "basename", {{"path", "/a/b.txt"}, {"ext", {".txt"}}},
         std::unexpected(Json("invalid args `ext` for command `basename`: expected a string"))},
        {"path", "basename", {{"path", "/a/b.txt"}, {"ext", nullptr}}, Json("b.txt")},
        {"event", "emit", {{"event", 5}}, std::unexpected(Json("invalid args `event` for command `emit`: expected a string"))},
        {"event", "listen", Json::object(), std::unexpected(Json("invalid args `event` for command `listen`"))},
        {"event", "emit_to", {{"event", "e"}, {"target", 5}},
         std::unexpected(Json("invalid args `target` for command `emit_to`: expected a window label or {label}"))},
        {"image", "new", {{"width", "2"}}, std::unexpected(Json("invalid args `width` for command `new`: expected an integer"))},
        {"image", "new", {{"width", 1}, {"height", 1}, {"rgba", "x"}},
         std::unexpected(Json("invalid args `rgba` for command `new`: expected an array"))},
        {"image", "size", {{"rid", 1.5}}, std::unexpected(Json("invalid args `rid` for command `size`: expected an integer"))},
        {"image", "size", {{"rid", 999999}}, std::unexpected(Json("image not found"))},
    };
    for (const auto& c : cases) {
        // Each failure is labelled with area, command and the dumped arguments, so a mismatch
        // points to its row.
        SCOPED_TRACE(std::string(c.area) + "|" + c.command + " " + c.args.dump());
        std::optional<InvokeResult> answer;
        // The area is looked up by the row's name; every name in the table must be a core area, or
        // the call goes through whatever `area` returns for an unknown one.
        core->area(c.area)->invoke(*core, InvokeRequest{"main", "velnor://localhost", c.command, c.args, {}, {}},
                                   [&](InvokeResult r) { answer = std::move(r); });
        // ASSERT rather than EXPECT: the comparison below would read an empty optional.
        ASSERT_TRUE(answer);
        // Whole results are compared, so an error's text must match to the letter. An absent
        // `paths` for join gives the empty string, and a null `ext` for basename counts as absent,
        // giving "b.txt".
        EXPECT_EQ(*answer, c.answer);
    }
}

}  // namespace
}  // namespace velnor::fw
