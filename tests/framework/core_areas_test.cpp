// The core areas without a window; what every published command does in the
// running program is tests/program/areas_test.cpp's.
#include <gtest/gtest.h>

#include "framework/app/app_core.h"

namespace velnor::fw {
namespace {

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
