// The framework's own areas driven by the page of the real program through the
// real router: menus popped up and clicked, the tray taking the page's menu and
// icon, window queries that follow the monitor and the GTK theme, and every
// published command checked for what it did.
#include "program/program_harness.h"

#include <X11/extensions/Xrandr.h>

namespace velnor::testing {
namespace {

class ProgramAreas : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// xdotool moves the pointer and clicks as a user would.
void click_at(int x, int y) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t pid = spawn({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, env, -1, -1);
    ASSERT_GT(pid, 0) << "xdotool is missing (scripts/setup.sh installs it)";
    ASSERT_EQ(wait_exit(pid), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid = spawn({"xdotool", "click", "1"}, env, -1, -1);
    ASSERT_EQ(wait_exit(pid), 0);
}

// The page events of one name seen so far.
std::vector<Json> events(ProgramRun& run, const std::string& name) {
    std::vector<Json> out;
    for (auto& p : run.probes())
        if (p.contains("event") && p["event"].value("event", "") == name) out.push_back(p["event"]["payload"]);
    return out;
}

std::optional<Json> event_where(ProgramRun& run, const std::string& name, const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    eventually([&] {
        for (auto& payload : events(run, name))
            if (match(payload)) {
                found = payload;
                return true;
            }
        return false;
    });
    return found;
}

// Where the page pops its menus up, inside the window; the first item lies
// just below and right of that point.
constexpr int kPopupX = 40;
constexpr int kPopupY = 40;

TEST_F(ProgramAreas, APageMenuPopsUpAndItsItemsReachThePage) {
    ProgramRun run({.probe = R"js(
(async () => {
  const ok = async (cmd, args) => { const e = await call(cmd, args); if (!('ok' in e)) post({ failed: cmd, e }); return e.ok; };
  const [alpha] = await ok('plugin:menu|new', { kind: 'MenuItem', options: { id: 'alpha', text: 'Alfa', accelerator: 'CmdOrCtrl+Shift+A' } });
  const [beta] = await ok('plugin:menu|new', { kind: 'Check', options: { id: 'beta', text: 'Beta' } });
  const [sep] = await ok('plugin:menu|new', { kind: 'Predefined', options: { item: 'Separator' } });
  const [sub] = await ok('plugin:menu|new', { kind: 'Submenu', options: { id: 'sub', text: 'Altro', items: [[beta, 'Check']] } });
  const [menu] = await ok('plugin:menu|new', { kind: 'Menu', options: { id: 'm', items: [[alpha, 'MenuItem'], [sep, 'Predefined'], [sub, 'Submenu']] } });
  const [checks] = await ok('plugin:menu|new', { kind: 'Menu', options: { items: [[beta, 'Check']] } });
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event !== 'menu:event') return;
    if (e.payload.id === 'alpha') {
      await ok('plugin:menu|popup', { rid: checks, kind: 'Menu', at: { x: 40, y: 40 } });
      post({ popped: 2 });
    } else if (e.payload.id === 'beta') {
      post({ checked_after: await ok('plugin:menu|is_checked', { rid: beta, kind: 'Check' }) });
    }
  };
  const position = await ok('plugin:window|inner_position');
  await ok('plugin:menu|popup', { rid: menu, kind: 'Menu', at: { x: 40, y: 40 } });
  post({ popped: 1, position });
})();
)js"});
    auto popped = run.probe_with("popped");
    ASSERT_TRUE(popped) << run.stderr_text();
    ASSERT_FALSE(run.probe_with("failed", std::chrono::milliseconds(1))) << run.probe_with("failed")->dump();
    const int x = (*popped)["position"]["x"].get<int>() + kPopupX + 30;
    const int y = (*popped)["position"]["y"].get<int>() + kPopupY + 14;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    click_at(x, y);
    auto alpha = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "alpha"; });
    ASSERT_TRUE(alpha) << run.stderr_text();
    EXPECT_FALSE(alpha->contains("checked"));

    // The second menu holds the check item alone; choosing it flips it.
    ASSERT_TRUE(eventually([&] {
        for (auto& p : run.probes())
            if (p.value("popped", 0) == 2) return true;
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click_at(x, y);
    auto beta = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "beta"; });
    ASSERT_TRUE(beta) << run.stderr_text();
    EXPECT_EQ((*beta)["checked"], true);
    auto after = run.probe_with("checked_after");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["checked_after"], true);

    EXPECT_EQ(run.quit(), 0);
}

std::vector<FakeWatcher::MenuEntry> labels_now(FakeWatcher& tray, const std::vector<std::string>& wanted) {
    std::vector<FakeWatcher::MenuEntry> menu;
    eventually([&] {
        menu = tray.menu();
        std::vector<std::string> labels;
        for (const auto& m : menu) labels.push_back(m.label);
        return labels == wanted;
    });
    return menu;
}

std::vector<std::string> label_list(const std::vector<FakeWatcher::MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) out.push_back(m.label);
    return out;
}

struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
};

Pixmap icon_of(FakeWatcher& tray) {
    Pixmap out;
    GVariant* pixmaps = tray.item_property("IconPixmap");
    if (!pixmaps) return out;
    if (g_variant_n_children(pixmaps) == 1) {
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &out.width, &out.height, &bytes);
        gsize n = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.argb.assign(data, data + n);
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    return out;
}

bool item_is_menu(FakeWatcher& tray) {
    GVariant* value = tray.item_property("ItemIsMenu");
    bool on = value && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    return on;
}

TEST_F(ProgramAreas, TheTrayTakesThePagesMenuAndIconAndGetsItsOwnBack) {
    ProgramRun run({.probe = R"js(
(async () => {
  const answers = {};
  const keep = async (name, cmd, args) => { answers[name] = await call(cmd, args); return answers[name].ok; };
  // 2 × 1 pixels: opaque red, half-transparent blue.
  const image = await keep('image', 'plugin:image|new', { width: 2, height: 1, rgba: [255, 0, 0, 255, 0, 0, 255, 128] });
  const [quit] = await keep('quit_item', 'plugin:menu|new', { kind: 'MenuItem', options: { id: 'quit', text: 'Uno' } });
  const [two] = await keep('two', 'plugin:menu|new', { kind: 'Check', options: { id: 'two', text: 'Due', checked: true } });
  const [menu] = await keep('menu', 'plugin:menu|new', { kind: 'Menu', options: { items: [[quit, 'MenuItem'], [two, 'Check'],
      { kind: 'Submenu', text: 'Tre', items: [{ id: 'four', text: 'Quattro' }] }] } });
  await keep('bad_icon', 'plugin:tray|set_icon', { rid: 'main', icon: { width: 2, height: 2, rgba: [1, 2, 3] } });
  await keep('bad_menu', 'plugin:tray|set_menu', { rid: 'main', menu: [999999, 'Menu'] });
  await keep('remove_main', 'plugin:tray|remove_by_id', { id: 'main' });
  await keep('set_icon', 'plugin:tray|set_icon', { rid: 'main', icon: image });
  await keep('set_menu', 'plugin:tray|set_menu', { rid: 'main', menu: [menu, 'Menu'] });
  await keep('left', 'plugin:tray|set_show_menu_on_left_click', { rid: 'main', onLeft: true });
  await keep('template', 'plugin:tray|set_icon_as_template', { rid: 'main', asTemplate: true });
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event === 'menu:event' && e.payload.id === 'quit') {
      await keep('rename', 'plugin:menu|set_text', { rid: quit, kind: 'MenuItem', text: 'Uno bis' });
      post({ renamed: true });
    }
    if (e.event === 'menu:event' && e.payload.id === 'two') {
      await keep('own_menu', 'plugin:tray|set_menu', { rid: 'main', menu: null });
      await keep('own_icon', 'plugin:tray|set_icon', { rid: 'main', icon: null });
      await keep('right', 'plugin:tray|set_show_menu_on_left_click', { rid: 'main', onLeft: false });
      post({ restored: answers });
    }
  };
  post({ set: answers });
})();
)js"});
    auto set = run.probe_with("set");
    ASSERT_TRUE(set) << run.stderr_text();
    const Json& answers = (*set)["set"];
    for (const char* refused : {"bad_icon", "bad_menu", "remove_main"})
        EXPECT_TRUE(answers[refused].contains("err")) << refused << ": " << answers[refused];
    for (const char* done : {"set_icon", "set_menu", "left", "template"})
        EXPECT_EQ(answers[done], Json({{"ok", nullptr}})) << done;

    ASSERT_TRUE(run.tray_registered());
    FakeWatcher& tray = run.watcher();
    Pixmap icon = icon_of(tray);
    EXPECT_EQ(icon.width, 2);
    EXPECT_EQ(icon.height, 1);
    EXPECT_EQ(icon.argb, (std::vector<uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
    EXPECT_TRUE(item_is_menu(tray));

    auto menu = labels_now(tray, {"Uno", "Due", "Tre"});
    EXPECT_EQ(label_list(menu), (std::vector<std::string>{"Uno", "Due", "Tre"}));

    // The page's item "quit" is the page's: the program does not end.
    ASSERT_TRUE(tray.click("Uno"));
    ASSERT_TRUE(event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "quit"; }));
    EXPECT_EQ(kill(run.pid(), 0), 0);
    EXPECT_TRUE(run.probe_with("renamed"));
    EXPECT_EQ(label_list(labels_now(tray, {"Uno bis", "Due", "Tre"})), (std::vector<std::string>{"Uno bis", "Due", "Tre"}));

    ASSERT_TRUE(tray.click("Due"));
    auto two = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "two"; });
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)["checked"], false);

    // Choosing "Due" makes the page give the tray its own menu and icon back.
    auto restored = run.probe_with("restored");
    ASSERT_TRUE(restored);
    for (const char* done : {"own_menu", "own_icon", "right"})
        EXPECT_EQ((*restored)["restored"][done], Json({{"ok", nullptr}})) << done;
    EXPECT_EQ(label_list(labels_now(tray, {"Apri Velnor Drive", "Carica file…", "—", "Esci"})),
              (std::vector<std::string>{"Apri Velnor Drive", "Carica file…", "—", "Esci"}));
    icon = icon_of(tray);
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.argb.size(), 4096u);
    EXPECT_FALSE(item_is_menu(tray));

    EXPECT_EQ(run.quit(), 0);
}

// The screen's one RandR monitor narrowed to its right half for as long as
// this lives. Xvfb has a single output, and GDK shows only monitors that
// hold an output, so a second monitor cannot be had here; a monitor that
// leaves the left half empty tells "the monitor under the window" from "the
// first monitor" all the same.
class RightHalfMonitor {
public:
    RightHalfMonitor() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        Window root = DefaultRootWindow(display_);
        XRRScreenResources* resources = XRRGetScreenResources(display_, root);
        const int width = DisplayWidth(display_, 0), height = DisplayHeight(display_, 0);
        if (resources && resources->noutput > 0) {
            XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 1);
            name_ = XInternAtom(display_, "VELNOR-RIGHT", False);
            monitor->name = name_;
            monitor->x = width / 2;
            monitor->y = 0;
            monitor->width = width / 2;
            monitor->height = height;
            monitor->mwidth = 260;
            monitor->mheight = 290;
            monitor->primary = True;
            monitor->outputs[0] = resources->outputs[0];
            XRRSetMonitor(display_, root, monitor);
            XRRFreeMonitors(monitor);
            half_ = width / 2;
        }
        if (resources) XRRFreeScreenResources(resources);
        XSync(display_, False);
    }
    // Kept open until here: Xvfb resets its monitors when its last client leaves.
    ~RightHalfMonitor() {
        if (!display_) return;
        if (name_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    int half() const { return half_; }

private:
    Display* display_;
    Atom name_ = 0;
    int half_ = 0;
};

// An XSETTINGS manager of the test's own: GTK takes its theme name from it and
// follows each change.
class XSettingsManager {
public:
    explicit XSettingsManager(const std::string& theme) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
        settings_ = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        set_theme(theme);
        Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long>(selection);
        event.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, &event);
        XSync(display_, False);
    }
    ~XSettingsManager() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // One setting, Net/ThemeName, in the manager's wire format.
    void set_theme(const std::string& theme) {
        std::string data;
        auto card32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
        auto pad = [&] { data.append((4 - data.size() % 4) % 4, '\0'); };
        const std::string name = "Net/ThemeName";
        data += static_cast<char>(ImageByteOrder(display_) == LSBFirst ? LSBFirst : MSBFirst);
        data.append(3, '\0');
        card32(++serial_);
        card32(1);
        data += '\x01';  // a string
        data += '\0';
        uint16_t length = static_cast<uint16_t>(name.size());
        data.append(reinterpret_cast<const char*>(&length), 2);
        data += name;
        pad();
        card32(serial_);
        card32(static_cast<uint32_t>(theme.size()));
        data += theme;
        pad();
        XChangeProperty(display_, window_, settings_, settings_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_ = 0;
    Atom settings_ = 0;
    uint32_t serial_ = 0;
};

// The page reports what `command` answers each time the answer changes.
std::string watch_script(const std::string& command) {
  return R"js(
(async () => {
  let last = undefined;
  post({ watching: true });
  for (;;) {
    const answer = JSON.stringify(await call(')js" + command + R"js('));
    if (answer !== last) { last = answer; post({ seen: JSON.parse(answer) }); }
    await new Promise((r) => setTimeout(r, 100));
  }
})();
)js";
}

bool seen(ProgramRun& run, const std::function<bool(const Json&)>& match) {
    return eventually([&] {
        for (auto& p : run.probes())
            if (p.contains("seen") && match(p["seen"])) return true;
        return false;
    });
}

TEST_F(ProgramAreas, CurrentMonitorIsTheOneUnderTheWindow) {
    RightHalfMonitor monitor;
    ASSERT_GT(monitor.half(), 0);
    ProgramRun run({.probe = watch_script("plugin:window|current_monitor")});
    ASSERT_TRUE(run.probe_with("watching")) << run.stderr_text();
    XWindows x;
    x.move_to_top(run.pid(), monitor.half() + 10, 10);
    EXPECT_TRUE(seen(run, [&](const Json& m) {
        return m.contains("ok") && m["ok"].is_object() && m["ok"]["position"]["x"] == monitor.half() &&
               m["ok"]["size"]["width"] == monitor.half();
    }));
    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramAreas, MonitorFromPointNamesTheMonitorThatHoldsThePoint) {
    RightHalfMonitor monitor;
    const int half = monitor.half();
    ASSERT_GT(half, 0);
    ProgramRun run({.probe = "const HALF = " + std::to_string(half) + ";\n" + R"js(
(async () => {
  const at = async (x, y) => (await call('plugin:window|monitor_from_point', { x, y }));
  post({ points: { left: await at(5, 5), right: await at(HALF + 5, 5), off: await at(-50, 5),
                   text: await at('5', 5), all: await call('plugin:window|available_monitors') } });
})();
)js"});
    auto points = run.probe_with("points");
    ASSERT_TRUE(points) << run.stderr_text();
    const Json p = (*points)["points"];
    EXPECT_EQ(p["left"], Json({{"ok", nullptr}})) << "no monitor shows the left half";
    EXPECT_EQ(p.value("/right/ok/position/x"_json_pointer, -1), half) << p;
    EXPECT_EQ(p["off"], Json({{"ok", nullptr}}));
    EXPECT_TRUE(p["text"].contains("err")) << p;
    EXPECT_EQ(p.value("/all/ok"_json_pointer, Json()).size(), 1u) << p;
    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramAreas, ThemeFollowsTheGtkThemeAsItChanges) {
    XSettingsManager settings("Adwaita");
    ProgramRun run({.probe = watch_script("plugin:window|theme")});
    ASSERT_TRUE(run.probe_with("watching")) << run.stderr_text();
    EXPECT_TRUE(seen(run, [](const Json& t) { return t == Json({{"ok", "light"}}); }));
    settings.set_theme("Adwaita-dark");
    EXPECT_TRUE(seen(run, [](const Json& t) { return t == Json({{"ok", "dark"}}); }));
    settings.set_theme("Adwaita");
    EXPECT_TRUE(eventually([&] {
        auto all = run.probes();
        return !all.empty() && all.back().contains("seen") && all.back()["seen"] == Json({{"ok", "light"}});
    }));
    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramAreas, ThemeReadsTheDarkPreferenceOfTheGtkSettings) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "light"},
        {"gtk-application-prefer-dark-theme=1\n", "dark"},
        {"gtk-theme-name=Adwaita-dark\n", "dark"},
        {"gtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n", "light"},
    };
    for (const auto& [ini, expected] : cases) {
        ProgramRun run({.probe = "(async () => post({ theme: await call('plugin:window|theme') }))();",
                        .prepare = [ini = std::string(ini)](const fs::path& home) {
                            fs::create_directories(home / ".config/gtk-3.0");
                            std::ofstream(home / ".config/gtk-3.0/settings.ini") << "[Settings]\n" << ini;
                        }});
        auto theme = run.probe_with("theme");
        ASSERT_TRUE(theme) << run.stderr_text();
        EXPECT_EQ((*theme)["theme"], Json({{"ok", expected}})) << ini;
        EXPECT_EQ(run.quit(), 0);
    }
}

}  // namespace
}  // namespace velnor::testing
