// The tray icon of the real program as the desktop's tray host sees it, and
// what its menu does.
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

class ProgramTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

std::string string_property(FakeWatcher& watcher, const char* name) {
    GVariant* value = watcher.item_property(name);
    if (!value) return "<none>";
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                        : g_variant_print(value, TRUE);
    g_variant_unref(value);
    return out;
}

TEST_F(ProgramTray, ShowsOneItemWithTooltipIconAndTheFourEntryMenu) {
    ProgramRun run({});
    ASSERT_TRUE(run.tray_registered()) << run.stderr_text();
    FakeWatcher& tray = run.watcher();
    ASSERT_EQ(tray.items().size(), 1u);

    EXPECT_EQ(string_property(tray, "Id"), "main");
    GVariant* item_is_menu = tray.item_property("ItemIsMenu");
    ASSERT_TRUE(item_is_menu);
    EXPECT_FALSE(g_variant_get_boolean(item_is_menu)) << "the menu must open on the right button only";
    g_variant_unref(item_is_menu);

    GVariant* tooltip = tray.item_property("ToolTip");
    ASSERT_TRUE(tooltip);
    const char* tip_title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Velnor Drive");
    g_variant_unref(tooltip);

    GVariant* pixmaps = tray.item_property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    int width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(g_variant_n_children(bytes), 4096u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    auto menu = tray.menu();
    ASSERT_EQ(menu.size(), 4u);
    const std::pair<const char*, bool> expected[] = {
        {"Apri Velnor Drive", true}, {"Carica file…", true}, {"—", false}, {"Esci", true}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(menu[i].label, expected[i].first);
        EXPECT_EQ(menu[i].enabled, expected[i].second) << menu[i].label;
    }

    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramTray, UploadShowsTheWindowAndTellsThePage) {
    ProgramRun run({.probe = "post({ loaded: true });"});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    XWindows x;
    x.request_close(run.pid());
    ASSERT_TRUE(eventually([&] { return !x.facts(run.pid()).viewable; }));

    ASSERT_TRUE(run.watcher().click("Carica file…"));
    auto event = run.probe_with("event");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"]["event"], "tray:upload");
    EXPECT_TRUE((*event)["event"]["payload"].is_null());
    EXPECT_TRUE(eventually([&] { return x.facts(run.pid()).viewable; }));

    // The divider is no choice, even when a host sends it a click.
    ASSERT_TRUE(run.watcher().click("—"));
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    EXPECT_TRUE(eventually([&] {
        int uploads = 0;
        for (auto& p : run.probes())
            if (p.contains("event")) ++uploads;
        return uploads == 2;
    }));
    EXPECT_EQ(kill(run.pid(), 0), 0);

    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramTray, WithoutAHostTheProgramRunsOnAndRegistersWhenOneAppears) {
    ProgramRun run({.probe = "post({ loaded: true });", .tray_host_later = true});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    EXPECT_EQ(kill(run.pid(), 0), 0);
    EXPECT_TRUE(run.watcher().items().empty());

    run.watcher().become_host();
    ASSERT_TRUE(run.tray_registered());
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
