// Every command that the framework's areas publish in their default sets (and
// the window commands granted besides) is one that the area carries out.
#include <gtest/gtest.h>

#include "framework/app_core.h"
#include "framework/permissions/catalogue.h"

namespace velnor::fw {
namespace {

TEST(CoreAreas, CarryOutEveryCommandTheyPublish) {
    auto core = std::make_shared<AppCore>(AppContext{}, make_core_areas(), nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    const std::pair<std::string_view, std::vector<std::string_view>> extra[] = {
        {"window", {"close", "hide", "show", "minimize", "set_focus"}}};
    for (std::string_view name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
        Plugin* area = core->area(name);
        ASSERT_TRUE(area) << name;
        const AreaCatalogue* catalogue = find_catalogue(name);
        ASSERT_TRUE(catalogue) << name;
        std::vector<std::string_view> commands = catalogue->default_commands;
        for (const auto& [extra_area, names] : extra)
            if (extra_area == name) commands.insert(commands.end(), names.begin(), names.end());

        for (std::string_view command : commands) {
            std::optional<InvokeResult> answer;
            // No window and no display here: commands answer with their own errors.
            area->invoke(*core, InvokeRequest{"main", "velnor://localhost", std::string(command), Json::object(), {}, {}},
                         [&](InvokeResult r) { answer = std::move(r); });
            ASSERT_TRUE(answer) << name << "|" << command;
            if (!*answer) {
                const std::string not_found = "Command plugin:" + std::string(name) + "|" + std::string(command) + " not found";
                EXPECT_NE(answer->error(), not_found);
            }
        }
    }
}

TEST(CoreAreas, AppAnswersFromTheContext) {
    AppContext context;
    context.package_info.name = "Velnor Drive";
    context.package_info.version = {0, 2, 2};
    context.config.identifier = "com.velnor.drive";
    auto core = std::make_shared<AppCore>(std::move(context), make_core_areas(), nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    const std::pair<const char*, Json> cases[] = {
        {"name", "Velnor Drive"}, {"version", "0.2.2"}, {"identifier", "com.velnor.drive"}};
    for (const auto& [command, expected] : cases) {
        std::optional<InvokeResult> answer;
        core->area("app")->invoke(*core, InvokeRequest{"main", "velnor://localhost", command, Json::object(), {}, {}},
                                  [&](InvokeResult r) { answer = std::move(r); });
        ASSERT_TRUE(answer && *answer) << command;
        EXPECT_EQ(**answer, expected);
    }
}

}  // namespace
}  // namespace velnor::fw
