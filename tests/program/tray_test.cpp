// The tray icon of the real program as the desktop's tray host sees it, and
// what its menu does.
#include <set>

#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Every test in this fixture skips unless a desktop session is running, as started by the script
// named in the skip message.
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
    // A false ItemIsMenu tells a StatusNotifierItem host to call Activate on a primary click
    // instead of opening the menu.
    GVariant* item_is_menu = tray.item_property("ItemIsMenu");
    ASSERT_TRUE(item_is_menu);
    EXPECT_FALSE(g_variant_get_boolean(item_is_menu)) << "the menu must open on the right button only";
    g_variant_unref(item_is_menu);

    GVariant* tooltip = tray.item_property("ToolTip");
    ASSERT_TRUE(tooltip);
    const char* tip_title = nullptr;
    // ToolTip is a (sa(iiay)ss) tuple of icon name, pixmaps, title and text. Child 2 is the title,
    // borrowed with &s, so it is only valid until the unref below.
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Velnor Drive");
    g_variant_unref(tooltip);

    GVariant* pixmaps = tray.item_property("IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    int width = 0, height = 0;
    GVariant* bytes = nullptr;
    // Each IconPixmap entry is (width, height, ARGB bytes). A 32 × 32 image at 4 bytes per pixel
    // gives the 4096 bytes checked next.
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(g_variant_n_children(bytes), 4096u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    auto menu = tray.menu();
    // The expected menu is open, upload, a disabled em-dash divider and quit, in that order.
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
    // The window is closed through the window manager and must become unviewable. The upload click
    // below can then be seen to show it again.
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
    // Each event probe is counted, whatever its name. A second upload click brings the count to
    // exactly two only if the divider click posted nothing. If it had, the count would jump past
    // two and the wait would fail.
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    EXPECT_TRUE(eventually([&] {
        int uploads = 0;
        for (auto& p : run.probes())
            if (p.contains("event")) ++uploads;
        return uploads == 2;
    }));
    // kill with signal 0 only checks that the process exists, so returning 0 shows the clicks did
    // not end the program.
    EXPECT_EQ(kill(run.pid(), 0), 0);

    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramTray, WithoutAHostTheProgramRunsOnAndRegistersWhenOneAppears) {
    // With tray_host_later the watcher does not claim the host role at start. The page loads while
    // no item can register, and become_host then lets the program register its item.
    ProgramRun run({.probe = "post({ loaded: true });", .tray_host_later = true});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    EXPECT_EQ(kill(run.pid(), 0), 0);
    EXPECT_TRUE(run.watcher().items().empty());

    run.watcher().become_host();
    ASSERT_TRUE(run.tray_registered());
    EXPECT_EQ(run.quit(), 0);
}

// The host's view of one item: its Id, tooltip text, pixmap size and top-level menu labels.
struct ItemView {
    std::string id;
    std::string tooltip;
    // Title and Status are read as well. Each text stays empty when the property is missing or is
    // not a string.
    std::string title;
    std::string status;
    bool item_is_menu = false;
    // Holds the width and height of the only pixmap. It stays (0, 0) when IconPixmap is missing or
    // holds another count of images.
    std::pair<int, int> icon{0, 0};
    std::vector<std::string> menu;
};

// Unlike string_property, this reads every property from a given item address through property_of,
// so it works when several items are registered. Missing properties leave their defaults, and the
// menu list holds only top-level labels.
ItemView view_of(FakeWatcher& tray, const FakeWatcher::Item& item) {
    ItemView out;
    auto text = [&](const char* name) {
        GVariant* value = tray.property_of(item, name);
        std::string s = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
        if (value) g_variant_unref(value);
        return s;
    };
    out.id = text("Id");
    out.title = text("Title");
    out.status = text("Status");
    if (GVariant* tooltip = tray.property_of(item, "ToolTip")) {
        const char* tip = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &tip);
        out.tooltip = tip;
        g_variant_unref(tooltip);
    }
    if (GVariant* menu = tray.property_of(item, "ItemIsMenu")) {
        out.item_is_menu = g_variant_get_boolean(menu);
        g_variant_unref(menu);
    }
    if (GVariant* pixmaps = tray.property_of(item, "IconPixmap")) {
        if (g_variant_n_children(pixmaps) == 1) {
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, 0, "(ii@ay)", &out.icon.first, &out.icon.second, &bytes);
            g_variant_unref(bytes);
        }
        g_variant_unref(pixmaps);
    }
    for (const auto& entry : tray.menu_of(item)) out.menu.push_back(entry.label);
    return out;
}

// wait_exit_code with a 1 ms limit gives an empty result while the process has not exited, so true
// means no exit code arrived within that millisecond.
bool running(ProgramRun& run) { return !run.wait_exit_code(std::chrono::milliseconds(1)); }

// A page-made icon is an item of its own: the host that looks where it
// registered finds its Id, tooltip, image and menu, and the program's own
// item keeps its own.
TEST_F(ProgramTray, APageMadeIconIsItsOwnItemForTheHost) {
    // The ok helper posts a failed probe for any answer without ok and returns the ok value. The
    // image is 2 × 1 RGBA. The wrapped __velnorEvent still calls the page's own handler first. A
    // menu event for 'uno' removes the icon and posts the answer as removed.
    ProgramRun run({.probe = R"js(
(async () => {
  const ok = async (cmd, args) => { const e = await call('plugin:' + cmd, args); if (!('ok' in e)) post({ failed: cmd, e }); return e.ok; };
  const image = await ok('image|new', { width: 2, height: 1, rgba: [255, 0, 0, 255, 0, 0, 255, 128] });
  const [uno] = await ok('menu|new', { kind: 'MenuItem', options: { id: 'uno', text: 'Uno' } });
  const [menu] = await ok('menu|new', { kind: 'Menu', options: { items: [[uno, 'MenuItem']] } });
  await ok('tray|new', { options: { id: 'probe', tooltip: 'Sonda', title: 'Titolo', icon: image, menu: [menu, 'Menu'] } });
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event === 'menu:event' && e.payload.id === 'uno') post({ removed: await call('plugin:tray|remove_by_id', { id: 'probe' }) });
  };
  post({ made: true });
})();
)js"});
    ASSERT_TRUE(run.probe_with("made")) << run.stderr_text();
    // The script awaits each step before posting made, so any failed probe was posted earlier. A 1
    // ms wait is enough to find it.
    ASSERT_FALSE(run.probe_with("failed", std::chrono::milliseconds(1))) << run.probe_with("failed")->dump();
    FakeWatcher& tray = run.watcher();
    // Two addresses are expected, the program's item and the page's.
    ASSERT_TRUE(eventually([&] { return tray.item_addresses().size() == 2; })) << tray.items().size();
    auto own = item_with_id(tray, "main");
    auto made = item_with_id(tray, "probe");
    ASSERT_TRUE(own && made);
    ASSERT_NE(*own, *made);

    const ItemView main_view = view_of(tray, *own), probe_view = view_of(tray, *made);
    EXPECT_EQ(main_view.tooltip, "Velnor Drive");
    EXPECT_EQ(main_view.icon, std::make_pair(32, 32));
    EXPECT_EQ(main_view.menu, kOwnMenu);
    EXPECT_EQ(probe_view.tooltip, "Sonda");
    EXPECT_EQ(probe_view.title, "Titolo");
    EXPECT_EQ(probe_view.icon, std::make_pair(2, 1));
    EXPECT_EQ(probe_view.menu, std::vector<std::string>{"Uno"});

    // Its menu's item reaches the page, which removes the icon: then the
    // host finds nothing where it was, and the program's item as it was.
    ASSERT_TRUE(tray.click_on(*made, "Uno"));
    // The removal answer must be ok true.
    auto removed = run.probe_with("removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["removed"], Json({{"ok", true}}));
    std::string error;
    // Once the icon is removed, reading Id at its old address fails, so property_of returns null
    // and fills error. The wait lasts until that happens.
    EXPECT_TRUE(eventually([&] {
        GVariant* value = tray.property_of(*made, "Id", &error);
        if (value) g_variant_unref(value);
        return value == nullptr;
    }));
    EXPECT_EQ(view_of(tray, *own).menu, kOwnMenu);
    EXPECT_EQ(run.quit(), 0);
}

// The page's tray commands act on the icons it made; the program's own icon
// keeps its menu with "Esci", its image, texts, visibility and clicks.
TEST_F(ProgramTray, ThePageCannotChangeTheProgramsOwnIcon) {
    // Each setter is called on rid 'main'. Names ending in _null have that suffix stripped by the
    // regex, so they call the same command with a null argument. Every answer, ok or err, is kept
    // in R under its name.
    ProgramRun run({.probe = R"js(
(async () => {
  const R = {};
  const image = (await call('plugin:image|new', { width: 1, height: 1, rgba: [1, 2, 3, 4] })).ok;
  const [menu] = (await call('plugin:menu|new', { kind: 'Menu', options: { items: [{ id: 'x', text: 'Altro' }] } })).ok;
  const on_main = {
    set_menu: { menu: [menu, 'Menu'] }, set_menu_null: { menu: null }, set_icon: { icon: image }, set_icon_null: { icon: null },
    set_tooltip: { tooltip: 'Altro' }, set_title: { title: 'Altro' }, set_visible: { visible: false },
    set_show_menu_on_left_click: { onLeft: true }, set_icon_as_template: { asTemplate: true },
    set_icon_with_as_template: { icon: image, asTemplate: true }, set_temp_dir_path: { path: '/tmp' },
  };
  for (const [name, args] of Object.entries(on_main))
    R[name] = await call('plugin:tray|' + name.replace(/_null$/, ''), { rid: 'main', ...args });
  R.remove_by_id = await call('plugin:tray|remove_by_id', { id: 'main' });
  R.close = await call('plugin:resources|close', { rid: 'main' });
  R.get_by_id = await call('plugin:tray|get_by_id', { id: 'main' });
  post({ results: R });
})();
)js"});
    auto done = run.probe_with("results");
    ASSERT_TRUE(done) << run.stderr_text();
    // Expected answers: get_by_id still finds main, and resources close answers ok with null,
    // while the checks below show the item stays. remove_by_id is refused with its own message,
    // and every setter gets the page-icons-only error.
    for (const auto& [name, answer] : (*done)["results"].items()) {
        if (name == "get_by_id") EXPECT_EQ(answer, Json({{"ok", "main"}}));
        else if (name == "close") EXPECT_EQ(answer, Json({{"ok", nullptr}}));
        else if (name == "remove_by_id") EXPECT_EQ(answer, Json({{"err", "tray icon main belongs to the application and stays"}}));
        else
            EXPECT_EQ(answer, Json({{"err", "tray icon main belongs to the application; the page changes only the icons it made"}}))
                << name;
    }

    FakeWatcher& tray = run.watcher();
    ASSERT_TRUE(run.tray_registered());
    // The front address is taken as the program's item. The size check below confirms it is the
    // only one.
    const ItemView view = view_of(tray, tray.item_addresses().front());
    EXPECT_EQ(view.id, "main");
    EXPECT_EQ(view.status, "Active");
    EXPECT_EQ(view.tooltip, "Velnor Drive");
    EXPECT_EQ(view.title, "Velnor Drive");
    EXPECT_FALSE(view.item_is_menu);
    EXPECT_EQ(view.icon, std::make_pair(32, 32));
    EXPECT_EQ(view.menu, kOwnMenu);
    EXPECT_EQ(tray.item_addresses().size(), 1u);
    EXPECT_EQ(run.quit(), 0);
}

// The host clicks a page menu's check item and, right behind it, the
// menu's other items, round after round, in changing order: each check
// rebuilds the exported menu while the other clicks still wait. The
// program runs on, answers the host, and the page hears of the clicks.
TEST_F(ProgramTray, HostClicksInAnyOrderOnAChangingPageMenuAreSafe) {
    // The menu holds the check item, four plain items, and a submenu with 'cinque' plus the same
    // check again, giving six top-level entries. Each check event renames 'uno' through set_text,
    // which rebuilds the exported menu while later clicks are still being sent.
    ProgramRun run({.probe = R"js(
(async () => {
  const ok = async (cmd, args) => { const e = await call('plugin:' + cmd, args); if (!('ok' in e)) post({ failed: cmd, e }); return e.ok; };
  const [check] = await ok('menu|new', { kind: 'Check', options: { id: 'check', text: 'Spunta' } });
  const items = [[check, 'Check']];
  for (const id of ['uno', 'due', 'tre', 'quattro'])
    items.push([(await ok('menu|new', { kind: 'MenuItem', options: { id, text: id } }))[0], 'MenuItem']);
  items.push({ kind: 'Submenu', text: 'Altro', items: [{ id: 'cinque', text: 'cinque' }, [check, 'Check']] });
  const [menu] = await ok('menu|new', { kind: 'Menu', options: { items } });
  await ok('tray|new', { options: { id: 'probe', menu: [menu, 'Menu'] } });
  let renamed = 0;
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event === 'menu:event' && e.payload.id === 'check')
      await ok('menu|set_text', { rid: items[1][0], kind: 'MenuItem', text: 'uno ' + ++renamed });
  };
  post({ made: true });
})();
)js"});
    ASSERT_TRUE(run.probe_with("made")) << run.stderr_text();
    FakeWatcher& tray = run.watcher();
    auto made = item_with_id(tray, "probe");
    ASSERT_TRUE(made);
    // The menu path is read once and used for every round, so all clicks go to the same exported
    // object while its contents change.
    const std::string menu_path = tray.menu_path_of(*made);

    for (int round = 0; round < 40; ++round) {
        auto entries = tray.menu_of(*made);
        ASSERT_EQ(entries.size(), 6u) << "round " << round;
        std::vector<int> ids;
        for (const auto& entry : entries) ids.push_back(entry.id);
        // The check item first, then the others: forwards, backwards, twice.
        std::vector<int> order{ids[0]};
        // With top-level ids [c, a, b, d, e, s], round % 3 == 0 sends c a b d e s and round % 3 ==
        // 1 sends c s e d b a. Round % 3 == 2 sends the forward order twice, twelve clicks in all.
        if (round % 3 == 1) order.insert(order.end(), ids.rbegin(), ids.rend() - 1);
        else order.insert(order.end(), ids.begin() + 1, ids.end());
        if (round % 3 == 2) {
            const std::vector<int> once = order;
            order.insert(order.end(), once.begin(), once.end());
        }
        for (int id : order) ASSERT_TRUE(tray.send_click(*made, menu_path, id));
    }

    // Every item's clicks reached the page, and the program answers.
    for (const char* id : {"check", "uno", "due", "tre", "quattro"})
        EXPECT_TRUE(eventually([&] {
            for (auto& p : run.probes())
                if (p.contains("event") && p["event"].value("event", "") == "menu:event" &&
                    p["event"]["payload"].value("id", "") == id)
                    return true;
            return false;
        })) << id;
    EXPECT_TRUE(running(run));
    // The renames change labels only, so the item still exports six top-level entries.
    EXPECT_EQ(tray.menu_of(*made).size(), 6u);
    EXPECT_EQ(view_of(tray, tray.item_addresses().front()).menu, kOwnMenu);
    EXPECT_EQ(run.quit(), 0);
}

// Texts the host could not show, or its messages not carry, are refused
// where the page hands them over, with a short error; the host reads the
// icon as it was.
TEST_F(ProgramTray, TrayTextsPastTheLimitsAreRefused) {
    // The limits are counted in bytes: 1024 for the tooltip, and 256 for the title and the id. 'è'
    // takes two bytes in UTF-8, so 128 of them make exactly 256, at the limit, while 1025 and 257
    // are one over. huge is 4 MiB and big 1 MiB.
    ProgramRun run({.probe = R"js(
(async () => {
  const R = {};
  const huge = 'x'.repeat(4 << 20), big = 'x'.repeat(1 << 20);
  const tray = (name, cmd, args) => call('plugin:tray|' + cmd, args).then((a) => { R[name] = a; });
  await tray('new tooltip', 'new', { options: { id: 'big', tooltip: huge } });
  await tray('new title', 'new', { options: { id: 'big', title: big } });
  await tray('new id', 'new', { options: { id: big } });
  await tray('new', 'new', { options: { id: 'probe', tooltip: 'Sonda', title: 'Titolo' } });
  await tray('set_tooltip huge', 'set_tooltip', { rid: 'probe', tooltip: big });
  await tray('set_title huge', 'set_title', { rid: 'probe', title: big });
  await tray('set_tooltip 1025', 'set_tooltip', { rid: 'probe', tooltip: 't'.repeat(1025) });
  await tray('set_tooltip NUL', 'set_tooltip', { rid: 'probe', tooltip: 'a\u0000b' });
  await tray('set_title 257', 'set_title', { rid: 'probe', title: 't'.repeat(257) });
  await tray('get_by_id big', 'get_by_id', { id: 'big' });
  await tray('set_tooltip 1024', 'set_tooltip', { rid: 'probe', tooltip: 't'.repeat(1024) });
  await tray('set_title 256', 'set_title', { rid: 'probe', title: 'è'.repeat(128) });
  post({ results: R });
})();
)js"});
    // The long wait leaves room for the page to pass several multi-megabyte strings to the
    // program.
    auto done = run.probe_with("results", std::chrono::seconds(60));
    ASSERT_TRUE(done) << run.stderr_text();
    const Json& results = (*done)["results"];
    const std::pair<const char*, const char*> refused[] = {
        {"new tooltip", "a tray icon's tooltip is longer than 1024 bytes"},
        {"new title", "a tray icon's title is longer than 256 bytes"},
        {"new id", "a tray icon's id is longer than 256 bytes"},
        {"set_tooltip huge", "a tray icon's tooltip is longer than 1024 bytes"},
        {"set_title huge", "a tray icon's title is longer than 256 bytes"},
        {"set_tooltip 1025", "a tray icon's tooltip is longer than 1024 bytes"},
        {"set_tooltip NUL", "a tray icon's tooltip holds a NUL character"},
        {"set_title 257", "a tray icon's title is longer than 256 bytes"},
    };
    for (const auto& [name, error] : refused) EXPECT_EQ(results[name], Json({{"err", error}})) << name;
    for (const char* name : {"new", "set_tooltip 1024", "set_title 256"})
        EXPECT_TRUE(results[name].contains("ok")) << name << ": " << results[name];
    // get_by_id finds no 'big' icon, since each attempt to create one was refused.
    EXPECT_EQ(results["get_by_id big"], Json({{"ok", nullptr}}));

    FakeWatcher& tray = run.watcher();
    auto made = item_with_id(tray, "probe");
    ASSERT_TRUE(made);
    // All of the item at once, as hosts read it.
    GVariant* all = tray.call_at(*made, made->path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    ASSERT_TRUE(all);
    g_variant_unref(all);
    const ItemView view = view_of(tray, *made);
    EXPECT_EQ(view.tooltip, std::string(1024, 't'));
    std::string title;
    for (int i = 0; i < 128; ++i) title += "è";
    EXPECT_EQ(view.title, title);
    // The two items are the program's own and 'probe'.
    EXPECT_EQ(tray.item_addresses().size(), 2u) << "a refused icon is never registered";
    EXPECT_TRUE(running(run));
    EXPECT_EQ(run.quit(), 0);
}

// A page that makes tray icons in a burst gets as many as a panel can show;
// the rest are refused with the limit and never reach the host. An icon
// removed makes room for another.
TEST_F(ProgramTray, APageHasAtMostSixteenTrayIcons) {
    // Forty tray|new calls run at once. kept holds the first element of each ok answer, and errors
    // collects the distinct refusal texts in a Set, so a single entry means every refusal shares
    // it. Removing kept[0] frees a slot, and 'again' should then succeed.
    ProgramRun run({.probe = R"js(
(async () => {
  const made = await Promise.all(Array.from({ length: 40 }, (_, i) => call('plugin:tray|new', { options: { id: 'icon-' + i } })));
  const kept = made.filter((a) => 'ok' in a).map((a) => a.ok[0]);
  const errors = [...new Set(made.filter((a) => 'err' in a).map((a) => a.err))];
  const more = await call('plugin:tray|new', { options: {} });
  const removed = await call('plugin:tray|remove_by_id', { id: kept[0] });
  const again = await call('plugin:tray|new', { options: { id: 'again' } });
  post({ kept, errors, more, removed, again });
})();
)js"});
    auto done = run.probe_with("again", std::chrono::seconds(60));
    ASSERT_TRUE(done) << run.stderr_text();
    // Sixteen of the forty are kept, so twenty-four are refused.
    EXPECT_EQ((*done)["kept"].size(), 16u);
    EXPECT_EQ((*done)["errors"], Json({"the page may have at most 16 tray icons"}));
    EXPECT_EQ((*done)["more"], Json({{"err", "the page may have at most 16 tray icons"}}));
    EXPECT_EQ((*done)["removed"], Json({{"ok", true}}));
    // The ok answer for 'again' is a pair whose two elements both equal the id.
    EXPECT_EQ((*done)["again"], Json({{"ok", {"again", "again"}}}));
    FakeWatcher& tray = run.watcher();
    ASSERT_TRUE(item_with_id(tray, "again"));
    // The program's own item and the page's sixteen; a removed one leaves the host's list only
    // where the host keeps items by name, so the ids the host can reach are counted.
    std::set<std::string> ids;
    // Id is read only when Status could be read. Addresses that no longer answer, or whose items
    // are Passive, are not counted. The count is main, the fifteen kept icons still present and
    // 'again', seventeen in all.
    for (const auto& item : tray.item_addresses()) {
        std::string error;
        GVariant* status = tray.property_of(item, "Status", &error);
        GVariant* id = status ? tray.property_of(item, "Id", &error) : nullptr;
        if (id && std::string(g_variant_get_string(status, nullptr)) != "Passive") ids.insert(g_variant_get_string(id, nullptr));
        if (id) g_variant_unref(id);
        if (status) g_variant_unref(status);
    }
    EXPECT_EQ(ids.size(), 17u);
    EXPECT_TRUE(ids.contains("main") && ids.contains("again"));
    // The icon removed to make room must be out of reach.
    EXPECT_FALSE(ids.contains((*done)["kept"][0].get<std::string>()));
    EXPECT_TRUE(running(run));
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
