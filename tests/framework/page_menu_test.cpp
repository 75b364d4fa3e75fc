// The page's menus without a window: accelerator texts as GTK's accelerator
// labels take them, and the limits that every change keeps. What the menus
// show in the running program is tests/program/areas_test.cpp's.
#include <gtest/gtest.h>

#include "framework/app/app_core.h"
#include "framework/areas/page_menu.h"

namespace velnor::fw {
namespace {

TEST(PageMenuAccelerator, BecomesGtksTextOrANamedError) {
    const std::pair<const char*, const char*> accepted[] = {
        {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"},
        {"CommandOrControl+q", "<Primary>q"},
        {"Ctrl++", "<Control>plus"},
        {"Ctrl+Plus", "<Control>plus"},
        {"Alt+Enter", "<Alt>Return"},
        {"Super+F12", "<Super>F12"},
        {"shift+pageup", "<Shift>Page_Up"},
        {"Ctrl+,", "<Control>comma"},
        {"9", "9"},
    };
    for (const auto& [text, gtk] : accepted) {
        auto parsed = gtk_accelerator(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, gtk) << text;
    }
    const std::pair<const char*, const char*> refused[] = {
        {"", "no key"},
        {"Ctrl+", "no key"},
        {"Hyper+A", "unknown modifier Hyper"},
        {"Ctrl+Nope", "unknown key Nope"},
        {"F99", "unknown key F99"},
        {"Ctrl+\xff", "unknown key"},
    };
    for (const auto& [text, why] : refused) {
        auto parsed = gtk_accelerator(text);
        ASSERT_FALSE(parsed) << text << " gave " << *parsed;
        EXPECT_NE(parsed.error().find(why), std::string::npos) << text << ": " << parsed.error();
    }
}


class PageMenuArea : public ::testing::Test {
protected:
    void SetUp() override {
        AppContext context;
        context.package_info.name = "Velnor Drive";
        core_ = std::make_shared<AppCore>(std::move(context), make_core_areas(), nullptr, nullptr,
                                          std::vector<WindowEventHandler>{});
    }

    InvokeResult call(const std::string& command, Json args) {
        std::optional<InvokeResult> answer;
        core_->area("menu")->invoke(*core_, InvokeRequest{"main", "velnor://localhost", command, std::move(args), {}, {}},
                                    [&](InvokeResult r) { answer = std::move(r); });
        return answer.value_or(std::unexpected(Json("no answer")));
    }
    Json ok(const std::string& command, Json args) {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer ? *answer : Json();
    }
    // A submenu holding `times` places of `below`, as [rid, kind].
    Json tower_level(const Json& below, int times) {
        Json items = Json::array();
        for (int i = 0; i < times; ++i) items.push_back(below);
        auto made = call("new", {{"kind", "Submenu"}, {"options", {{"text", "Livello"}, {"items", items}}}});
        return made ? Json::array({(*made)[0], "Submenu"}) : Json(made.error());
    }

    std::shared_ptr<AppCore> core_;
};

// A submenu shared by several places counts once per place: towers of them
// are refused at the level where the menu would show too many items, and
// refusing takes a walk of the nodes, not of the places.
TEST_F(PageMenuArea, SharedSubmenusCountInEveryPlaceTheyShow) {
    struct Case {
        int per_level;
        int refused_at;  // the first level past kMaxMenuTotalItems
    };
    // Levels hold 8, 72, 584, 4680 items; 4, 20, 84, 340, 1364.
    for (const auto& [per_level, refused_at] : {Case{8, 4}, Case{4, 5}}) {
        Json level = Json::array({ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Foglia"}}}})[0], "MenuItem"});
        int reached = 0;
        for (int n = 1; n <= 12; ++n) {
            Json next = tower_level(level, per_level);
            if (next.is_string()) {
                EXPECT_EQ(next, "a menu shows at most 1000 items in all, its submenus' items included");
                break;
            }
            level = next;
            reached = n;
        }
        EXPECT_EQ(reached, refused_at - 1) << per_level << " per level";
    }

    // Items put into the submenu at the bottom show in its 64 places of the
    // top: too many are refused, and the submenu holds what it held.
    Json bottom = ok("new", {{"kind", "Submenu"}, {"options", {{"text", "Fondo"}}}});
    Json ref = Json::array({bottom[0], "Submenu"});
    Json top = tower_level(tower_level(ref, 8), 8);
    ASSERT_TRUE(top.is_array()) << top;
    Json item = ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Una"}}}});
    auto refs = [&](int n) {
        Json items = Json::array();
        for (int i = 0; i < n; ++i) items.push_back(Json::array({item[0], "MenuItem"}));
        return items;
    };
    // The top shows 8 + 64 × (1 + items of the bottom).
    auto appended = call("append", {{"rid", bottom[0]}, {"kind", "Submenu"}, {"items", refs(15)}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "a menu shows at most 1000 items in all, its submenus' items included");
    EXPECT_EQ(ok("items", {{"rid", bottom[0]}}), Json::array());
    EXPECT_EQ(page_menus().nodes.at(item[0].get<uint64_t>())->parents.size(), 0u);
    ok("append", {{"rid", bottom[0]}, {"kind", "Submenu"}, {"items", refs(14)}});
    EXPECT_EQ(ok("items", {{"rid", bottom[0]}}).size(), 14u);
}

TEST_F(PageMenuArea, MenusPastTheLimitsAreRefusedWithTheirReason) {
    Json item = ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Una"}}}});
    Json menu = ok("new", {{"kind", "Menu"}, {"options", Json::object()}});
    auto many = [](size_t n, const Json& entry) {
        Json list = Json::array();
        for (size_t i = 0; i < n; ++i) list.push_back(entry);
        return list;
    };
    const Json ref = Json::array({item[0], "MenuItem"});
    const Json inline_item = {{"text", "x"}};
    const std::string huge(10 << 20, 'x');
    const std::pair<std::pair<const char*, Json>, const char*> refused[] = {
        {{"new", {{"kind", "Menu"}, {"options", {{"items", many(100000, inline_item)}}}}}, "a menu holds at most 250 items"},
        {{"new", {{"kind", "Menu"}, {"options", {{"items", many(251, ref)}}}}}, "a menu holds at most 250 items"},
        {{"append", {{"rid", menu[0]}, {"items", many(100000, ref)}}}, "a menu holds at most 250 items"},
        {{"new", {{"kind", "MenuItem"}, {"options", {{"text", huge}}}}}, "a menu item's text is longer than 256 bytes"},
        {{"new", {{"kind", "MenuItem"}, {"options", {{"id", huge}}}}}, "a menu item's id is longer than 256 bytes"},
        {{"new", {{"kind", "MenuItem"}, {"options", {{"text", std::string("a\0b", 3)}}}}}, "a menu item's text holds a NUL character"},
        {{"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+" + huge}}}}}, "an accelerator is longer than 64 bytes"},
        {{"set_text", {{"rid", item[0]}, {"text", huge}}}, "a menu item's text is longer than 256 bytes"},
        {{"set_accelerator", {{"rid", item[0]}, {"accelerator", huge}}}, "an accelerator is longer than 64 bytes"},
        {{"new", {{"kind", huge}}}, "unknown menu kind xxxxxxxx"},
        {{"new", {{"kind", "Predefined"}, {"options", {{"item", huge}}}}}, "predefined menu item xxxxxxxx"},
    };
    for (const auto& [request, error] : refused) {
        auto answer = call(request.first, request.second);
        ASSERT_FALSE(answer) << request.first << " " << error;
        const std::string text = answer.error().get<std::string>();
        EXPECT_EQ(text.substr(0, std::string_view(error).size()), error) << request.first;
        EXPECT_LT(text.size(), 200u) << "the error does not echo the page's input";
    }
    EXPECT_EQ(ok("text", {{"rid", item[0]}}), "Una");
    EXPECT_EQ(ok("items", {{"rid", menu[0]}}), Json::array());
    // At the limits, a menu is made.
    ok("append", {{"rid", menu[0]}, {"items", many(250, ref)}});
    ok("set_text", {{"rid", item[0]}, {"text", std::string(254, 'y') + "è"}});
}

// A refused call makes nothing that outlives it: not the items it made
// inline, not a place in an existing item's parents.
TEST_F(PageMenuArea, ARefusedNewLeavesNothingBehind) {
    Json item = ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Una"}}}});
    const auto& existing = page_menus().nodes.at(item[0].get<uint64_t>());
    const size_t nodes_before = page_menus().nodes.size();
    Json items = Json::array();
    for (int i = 0; i < 199; ++i)
        items.push_back(i % 2 ? Json{{"text", "x"}}
                              : Json{{"kind", "Submenu"}, {"items", Json::array({Json::array({item[0], "MenuItem"})})}});
    items.push_back({{"kind", "Nope"}});
    for (int round = 0; round < 50; ++round) {
        auto answer = call("new", {{"kind", "Menu"}, {"options", {{"items", items}}}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "unknown menu item kind Nope");
    }
    EXPECT_EQ(page_menus().nodes.size(), nodes_before);
    EXPECT_EQ(existing->parents.size(), 0u);
    // Inline items that would nest too deep with what they name are refused whole too.
    Json chain = Json::array({item[0], "MenuItem"});
    for (int level = 0; level < kMaxMenuDepth; ++level) chain = tower_level(chain, 1);
    const size_t before_deep = page_menus().nodes.size();
    Json inline_submenu = {{"kind", "Submenu"}, {"items", Json::array({chain})}};
    auto deep = call("new", {{"kind", "Menu"}, {"options", {{"items", Json::array({inline_submenu})}}}});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "menus nest at most 16 levels deep");
    EXPECT_EQ(page_menus().nodes.size(), before_deep);
}

TEST(PageMenuIcon, AnIconLargerThanALineIsKeptAtALinesSize) {
    const std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> cases[] = {
        {{16, 16}, {16, 16}}, {{32, 32}, {32, 32}}, {{1024, 1024}, {32, 32}}, {{1024, 256}, {32, 8}}, {{1, 1000}, {1, 32}}};
    for (const auto& [in, out] : cases) {
        Image image{in.first, in.second, std::vector<uint8_t>(size_t(in.first) * in.second * 4, 200)};
        Image small = menu_icon(image);
        EXPECT_EQ(small.width, out.first) << in.first << "x" << in.second;
        EXPECT_EQ(small.height, out.second) << in.first << "x" << in.second;
        ASSERT_EQ(small.rgba.size(), size_t(out.first) * out.second * 4);
        EXPECT_EQ(small.rgba[0], 200);
        EXPECT_EQ(small.rgba.back(), 200);
    }
}

}  // namespace
}  // namespace velnor::fw
