// The framework's own areas driven by the page of the real program through the
// real router: menus popped up and clicked, the tray taking the page's menu and
// icon, window queries that follow the monitor and the GTK theme, and every
// published command checked for what it did.
#include "program/program_harness.h"

#include <X11/extensions/Xrandr.h>

#include "framework/permissions/catalogue.h"

namespace velnor::testing {
namespace {

// Each test drives the real program on an X display, so the fixture only checks that a display is
// reachable before the test body runs.
class ProgramAreas : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display the test is skipped, not failed; the message names the script that
        // starts a desktop for these tests.
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// xdotool moves the pointer and clicks as a user would.
void click_at(int x, int y) {
    // xdotool gets a copy of this process's whole environment, DISPLAY included, so it acts on the
    // same X server the program uses; environ ends with a null pointer.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // --sync: the pointer is there before the click is sent.
    pid_t pid = spawn({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, env, -1, -1);
    // A pid of zero or below means xdotool could not be started; the move must both start and exit
    // with status 0 before any click is sent.
    ASSERT_GT(pid, 0) << "xdotool is missing (scripts/setup.sh installs it)";
    ASSERT_EQ(wait_exit(pid), 0);
    // Button 1 is clicked wherever the pointer now rests, which the synced move above has placed
    // at (x, y).
    pid = spawn({"xdotool", "click", "1"}, env, -1, -1);
    ASSERT_EQ(wait_exit(pid), 0);
}

// The page events of one name seen so far.
std::vector<Json> events(ProgramRun& run, const std::string& name) {
    // Scans every probe posted so far, in posting order, and keeps the payload of each one whose
    // "event" object has this name; the result is empty when none has arrived yet.
    std::vector<Json> out;
    for (auto& p : run.probes())
        if (p.contains("event") && p["event"].value("event", "") == name) out.push_back(p["event"]["payload"]);
    return out;
}

// Retries through eventually until some payload of the named event passes match, then returns the
// first match in posting order; it returns nullopt if eventually gives up first.
std::optional<Json> event_where(ProgramRun& run, const std::string& name, const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    eventually([&] {
        for (auto& payload : events(run, name))
            if (match(payload)) {
                // Each pass rescans from the start and stops at its first match, so found holds
                // that match when eventually ends with true.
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
// The page script passes the literal point { x: 40, y: 40 } to each popup call, so these constants
// must keep the same values; the test adds them to the window's inner position to reach the screen
// point.
constexpr int kPopupY = 40;

// The page builds two menus through plugin:menu|new and wraps window.__velnorEvent. Choosing
// "alpha" from the first menu makes the page pop up a second menu at the same point, and choosing
// "beta" there makes it read is_checked back. The clicks come from xdotool, as a user's would.
TEST_F(ProgramAreas, APageMenuPopsUpAndItsItemsReachThePage) {
    // The probe's ok helper posts { failed } for any answer without ok. A refused menu call
    // therefore shows up at once, instead of leaving later calls working with an undefined rid.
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
    // The first "popped" probe carries the window's inner position, read before the popup call.
    auto popped = run.probe_with("popped");
    ASSERT_TRUE(popped) << run.stderr_text();
    // A 1 ms wait is enough here: every call before "popped" has already been answered, so any
    // failure has already been posted.
    ASSERT_FALSE(run.probe_with("failed", std::chrono::milliseconds(1))) << run.probe_with("failed")->dump();
    // The click lands 30 px right of and 14 px below the popup point, inside the first item. For
    // example, an inner position of (100, 50) gives a click at (170, 104).
    const int x = (*popped)["position"]["x"].get<int>() + kPopupX + 30;
    const int y = (*popped)["position"]["y"].get<int>() + kPopupY + 14;
    // The call returns before the X server shows the menu; a click sent
    // earlier lands on the page below it (seen on a loaded machine).
    XWindows screen;
    // popup_at is polled until a popup window covers the point, so the click is sent only once the
    // menu is on screen.
    ASSERT_TRUE(eventually([&] { return screen.popup_at(x, y); })) << "the menu never showed";

    click_at(x, y);
    auto alpha = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "alpha"; });
    ASSERT_TRUE(alpha) << run.stderr_text();
    // "alpha" is a plain item, so its menu event carries no checked field.
    EXPECT_FALSE(alpha->contains("checked"));

    // The second menu holds the check item alone; choosing it flips it.
    ASSERT_TRUE(eventually([&] {
        for (auto& p : run.probes())
            if (p.value("popped", 0) == 2) return true;
        return false;
    }));
    // The second menu opens at the same point, and its first and only item is "beta", so the same
    // screen point is clicked again.
    ASSERT_TRUE(eventually([&] { return screen.popup_at(x, y); })) << "the second menu never showed";
    // Shown is not yet ready: a click at once on the menu that opened where
    // the last one closed was seen to go unheard (1 in 8 under load). The
    // cause is not pinned down; the earlier fixed pause stays for this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Clicking the sole item of the second menu chooses "beta".
    click_at(x, y);
    auto beta = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "beta"; });
    ASSERT_TRUE(beta) << run.stderr_text();
    // "beta" was made unchecked, so choosing it must report checked true in the event's payload.
    EXPECT_EQ((*beta)["checked"], true);
    auto after = run.probe_with("checked_after");
    ASSERT_TRUE(after);
    // The page's own is_checked call, made after the event, must agree with the payload.
    EXPECT_EQ((*after)["checked_after"], true);

    // The program must end with exit status 0 when asked to quit.
    EXPECT_EQ(run.quit(), 0);
}

// Setting a menu as the window's menu adds a bar above the page. The page waits 500 ms for the
// layout, then reports the webview's offset, which equals the bar's height. The test clicks the
// bar's first entry, then that entry's first item.
TEST_F(ProgramAreas, AWindowsMenuBarShowsAboveThePageAndItsItemsReachThePage) {
    ProgramRun run({.probe = R"js(
(async () => {
  const ok = async (cmd, args) => (await call(cmd, args)).ok;
  const [file] = await ok('plugin:menu|new', { kind: 'Submenu', options: { id: 'file', text: 'File',
      items: [{ id: 'open', text: 'Apri' }] } });
  const [menu] = await ok('plugin:menu|new', { kind: 'Menu', options: { items: [[file, 'Submenu']] } });
  await ok('plugin:menu|set_as_window_menu', { rid: menu, kind: 'Menu' });
  await new Promise((r) => setTimeout(r, 500));
  post({ bar: await ok('plugin:webview|webview_position'), position: await ok('plugin:window|inner_position'),
         height: innerHeight });
})();
)js"});
    auto bar = run.probe_with("bar");
    ASSERT_TRUE(bar) << run.stderr_text();
    // The webview's y offset inside the window is taken as the bar's height, because the page
    // starts right below the bar.
    const int bar_height = (*bar)["bar"]["y"].get<int>();
    ASSERT_GT(bar_height, 0);
    // The window's inner height is 720, so the page keeps the rest: a 30 px bar leaves a page 690
    // px high.
    EXPECT_EQ((*bar)["height"].get<int>(), 720 - bar_height) << "the page gives the bar its room";
    const int x = (*bar)["position"]["x"].get<int>();
    const int y = (*bar)["position"]["y"].get<int>();

    // 15 px in and half the bar's height down lands on the bar's first and only entry.
    click_at(x + 15, y + bar_height / 2);  // opens "File"
    // Here a fixed pause, with no popup_at poll, gives the submenu time to open before its item is
    // clicked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The submenu opens under the bar, so its first item lies 14 px below the bar's bottom edge.
    click_at(x + 30, y + bar_height + 14);  // its first item
    // The item "open" was given inline inside the submenu's options, yet choosing it still reaches
    // the page as a menu:event with its id.
    EXPECT_TRUE(event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "open"; }))
        << run.stderr_text();
    EXPECT_EQ(run.quit(), 0);
}

// Polls the tray item's exported menu until its top-level labels equal wanted. It returns the last
// menu it read even when they never matched, so the caller's own comparison can report the
// difference.
std::vector<FakeWatcher::MenuEntry> labels_now(FakeWatcher& tray, const FakeWatcher::Item& item,
                                              const std::vector<std::string>& wanted) {
    std::vector<FakeWatcher::MenuEntry> menu;
    eventually([&] {
        menu = tray.menu_of(item);
        std::vector<std::string> labels;
        for (const auto& m : menu) labels.push_back(m.label);
        return labels == wanted;
    });
    return menu;
}

// Only top-level labels are collected; a submenu counts as one label, its own text.
std::vector<std::string> label_list(const std::vector<FakeWatcher::MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) out.push_back(m.label);
    return out;
}

// One entry of a StatusNotifierItem IconPixmap: its size and its pixels as ARGB bytes, four per
// pixel.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> argb;
};

// IconPixmap is an array of (width, height, bytes) tuples. The bytes of the sole tuple are copied
// out; when the property is absent, width and height stay 0 and argb stays empty.
Pixmap icon_of(FakeWatcher& tray, const FakeWatcher::Item& item) {
    Pixmap out;
    GVariant* pixmaps = tray.property_of(item, "IconPixmap");
    if (!pixmaps) return out;
    // Only an array of exactly one pixmap is read; any other count leaves the Pixmap empty.
    if (g_variant_n_children(pixmaps) == 1) {
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &out.width, &out.height, &bytes);
        gsize n = 0;
        // g_variant_get_fixed_array points into the variant's own memory, so the bytes are copied
        // before the reference taken through "@ay" is released.
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.argb.assign(data, data + n);
        g_variant_unref(bytes);
    }
    // The array is released on both paths, after the copy and when no single entry was found.
    g_variant_unref(pixmaps);
    return out;
}

// ItemIsMenu is read as a boolean; an absent property counts as false.
bool item_is_menu(FakeWatcher& tray, const FakeWatcher::Item& item) {
    GVariant* value = tray.property_of(item, "ItemIsMenu");
    bool on = value && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    return on;
}

// The page makes its own tray icon "probe" and gives it the page's menu and an image, after four
// calls that must be refused. Choosing items through the fake tray host reaches the page. Choosing
// "Due" makes the page hand the icon back its built-in menu, icon and click behaviour, while the
// program's own icon "main" keeps its menu.
TEST_F(ProgramAreas, APageTrayTakesThePagesMenuAndIconAndGetsItsOwnBack) {
    // keep stores each full answer under a name, errors included, so the test can check refused
    // calls. The same answers object is posted twice: as "set" at the end of setup, and as
    // "restored" after "Due" is chosen.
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
  await keep('new', 'plugin:tray|new', { options: { id: 'probe' } });
  await keep('bad_icon', 'plugin:tray|set_icon', { rid: 'probe', icon: { width: 2, height: 2, rgba: [1, 2, 3] } });
  await keep('bad_menu', 'plugin:tray|set_menu', { rid: 'probe', menu: [999999, 'Menu'] });
  await keep('remove_main', 'plugin:tray|remove_by_id', { id: 'main' });
  await keep('main_menu', 'plugin:tray|set_menu', { rid: 'main', menu: [menu, 'Menu'] });
  await keep('set_icon', 'plugin:tray|set_icon', { rid: 'probe', icon: image });
  await keep('set_menu', 'plugin:tray|set_menu', { rid: 'probe', menu: [menu, 'Menu'] });
  await keep('left', 'plugin:tray|set_show_menu_on_left_click', { rid: 'probe', onLeft: true });
  await keep('template', 'plugin:tray|set_icon_as_template', { rid: 'probe', asTemplate: true });
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event === 'menu:event' && e.payload.id === 'quit') {
      await keep('rename', 'plugin:menu|set_text', { rid: quit, kind: 'MenuItem', text: 'Uno bis' });
      post({ renamed: true });
    }
    if (e.event === 'menu:event' && e.payload.id === 'two') {
      await keep('own_menu', 'plugin:tray|set_menu', { rid: 'probe', menu: null });
      await keep('own_icon', 'plugin:tray|set_icon', { rid: 'probe', icon: null });
      await keep('right', 'plugin:tray|set_show_menu_on_left_click', { rid: 'probe', onLeft: false });
      post({ restored: answers });
    }
  };
  post({ set: answers });
})();
)js"});
    auto set = run.probe_with("set");
    ASSERT_TRUE(set) << run.stderr_text();
    const Json& answers = (*set)["set"];
    // A 2 × 2 icon sent with 3 bytes, a menu rid that was never made, and removing or re-menuing
    // the program's own icon "main" must each be answered with err.
    for (const char* refused : {"bad_icon", "bad_menu", "remove_main", "main_menu"})
        EXPECT_TRUE(answers[refused].contains("err")) << refused << ": " << answers[refused];
    // Each accepted setter answers exactly { ok: null }.
    for (const char* done : {"set_icon", "set_menu", "left", "template"})
        EXPECT_EQ(answers[done], Json({{"ok", nullptr}})) << done;

    FakeWatcher& tray = run.watcher();
    // The fake host has registered the page's icon under its id "probe".
    auto probe = item_with_id(tray, "probe");
    ASSERT_TRUE(probe);
    Pixmap icon = icon_of(tray, *probe);
    EXPECT_EQ(icon.width, 2);
    EXPECT_EQ(icon.height, 1);
    // RGBA turns into ARGB pixel by pixel. (255,0,0,255) becomes 255,255,0,0, and (0,0,255,128)
    // becomes 128,0,0,255; the colour bytes are kept as they were, not scaled by alpha.
    EXPECT_EQ(icon.argb, (std::vector<uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
    // ItemIsMenu is true after show_menu_on_left_click was turned on; it must read false once the
    // page turns it off below.
    EXPECT_TRUE(item_is_menu(tray, *probe));

    // The exported menu can trail the calls that set it, so the labels are polled. The submenu
    // "Tre" counts as one top-level label.
    auto menu = labels_now(tray, *probe, {"Uno", "Due", "Tre"});
    EXPECT_EQ(label_list(menu), (std::vector<std::string>{"Uno", "Due", "Tre"}));

    // The page's item "quit" is the page's: the program does not end.
    ASSERT_TRUE(tray.click_on(*probe, "Uno"));
    ASSERT_TRUE(event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "quit"; }));
    // Signal 0 sends nothing and only checks that the process still exists.
    EXPECT_EQ(kill(run.pid(), 0), 0);
    // The page posts "renamed" only after its set_text answered, so the host must then see the new
    // text.
    EXPECT_TRUE(run.probe_with("renamed"));
    EXPECT_EQ(label_list(labels_now(tray, *probe, {"Uno bis", "Due", "Tre"})),
              (std::vector<std::string>{"Uno bis", "Due", "Tre"}));

    ASSERT_TRUE(tray.click_on(*probe, "Due"));
    auto two = event_where(run, "menu:event", [](const Json& p) { return p.value("id", "") == "two"; });
    ASSERT_TRUE(two);
    // "Due" was made with checked: true, so choosing it flips it to false.
    EXPECT_EQ((*two)["checked"], false);

    // Choosing "Due" makes the page give the icon what it was built with:
    // no menu, the default window icon.
    auto restored = run.probe_with("restored");
    ASSERT_TRUE(restored);
    for (const char* done : {"own_menu", "own_icon", "right"})
        EXPECT_EQ((*restored)["restored"][done], Json({{"ok", nullptr}})) << done;
    // A menu path of "/" means the icon exports no menu any more.
    EXPECT_TRUE(eventually([&] { return tray.menu_path_of(*probe) == "/"; }));
    icon = icon_of(tray, *probe);
    // The default icon is 32 × 32, so its ARGB data holds 32 × 32 × 4 = 4096 bytes.
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.argb.size(), 4096u);
    // Turning show_menu_on_left_click off makes ItemIsMenu false again.
    EXPECT_FALSE(item_is_menu(tray, *probe));

    // The program's own icon kept its menu all along.
    auto own = item_with_id(tray, "main");
    ASSERT_TRUE(own);
    EXPECT_EQ(label_list(tray.menu_of(*own)), kOwnMenu);
    EXPECT_EQ(run.quit(), 0);
}

// The screen's one RandR monitor narrowed to its right half for as long as
// this lives. Xvfb has a single output, and GDK shows only monitors that
// hold an output, so a second monitor cannot be had here; a monitor that
// leaves the left half empty tells "the monitor under the window" from "the
// first monitor" all the same.
class RightHalfMonitor {
public:
    // Opens a display connection of its own and defines a RandR monitor that covers the right half
    // of screen 0 at full height. The monitor is marked primary and bound to the first output. On
    // a 1920-wide screen it starts at x 960 and is 960 wide.
    RightHalfMonitor() : display_(XOpenDisplay(nullptr)) {
        // With no display, half_ stays 0, and each test checks half() > 0 before going on.
        if (!display_) return;
        Window root = DefaultRootWindow(display_);
        XRRScreenResources* resources = XRRGetScreenResources(display_, root);
        const int width = DisplayWidth(display_, 0), height = DisplayHeight(display_, 0);
        // With no screen resources or no outputs, no monitor is defined and half_ stays 0.
        if (resources && resources->noutput > 0) {
            // The monitor is allocated with room for one output, which the first output of the
            // screen fills.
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
            // The server keeps the monitor once it is set, so the local copy is freed right away.
            XRRFreeMonitors(monitor);
            half_ = width / 2;
        }
        if (resources) XRRFreeScreenResources(resources);
        // The sync makes sure the server has applied the monitor before the program under test
        // starts and asks GDK for its monitors.
        XSync(display_, False);
    }
    // Kept open until here: Xvfb resets its monitors when its last client leaves.
    ~RightHalfMonitor() {
        if (!display_) return;
        // The monitor is deleted by its name atom, and only when the constructor set one.
        if (name_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
        XSync(display_, False);
        XCloseDisplay(display_);
    }
    int half() const { return half_; }

private:
    // Null when the display could not be opened; both the constructor and the destructor return
    // early then.
    Display* display_;
    // Zero means no monitor was defined, so the destructor has nothing to delete.
    Atom name_ = 0;
    int half_ = 0;
};

// An XSETTINGS manager of the test's own: GTK takes its theme name from it and
// follows each change.
class XSettingsManager {
public:
    // Makes a small window that is never mapped and writes the settings property on it. It then
    // takes the _XSETTINGS_S0 selection and announces it with a MANAGER client message on the root
    // window, which GTK clients watch for. The property is written before the selection is taken,
    // so a client that reacts to the announcement finds the settings already there.
    explicit XSettingsManager(const std::string& theme) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        Window root = DefaultRootWindow(display_);
        // A 1 × 1 window at -10,-10, never mapped; it serves only to own the selection and carry
        // the property.
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
        settings_ = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        set_theme(theme);
        Atom selection = XInternAtom(display_, "_XSETTINGS_S0", False);
        // _XSETTINGS_S0 is the manager selection for screen 0, the screen the program uses.
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long>(selection);
        event.xclient.data.l[2] = static_cast<long>(window_);
        // The announcement goes to the root window with StructureNotifyMask, so every client
        // selecting that mask on the root window receives it.
        XSendEvent(display_, root, False, StructureNotifyMask, &event);
        XSync(display_, False);
    }
    // Destroying the window also ends its ownership of the selection.
    ~XSettingsManager() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // One setting, Net/ThemeName, in the manager's wire format.
    void set_theme(const std::string& theme) {
        std::string data;
        // card32 copies the integer's bytes in the host's order; the first byte written below
        // declares the order, taken from the server's image byte order.
        auto card32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
        // Rounds the data up to a multiple of 4. At 29 bytes it adds (4 − 1) % 4 = 3 bytes; at 32
        // bytes it adds (4 − 0) % 4 = 0.
        auto pad = [&] { data.append((4 - data.size() % 4) % 4, '\0'); };
        const std::string name = "Net/ThemeName";
        data += static_cast<char>(ImageByteOrder(display_) == LSBFirst ? LSBFirst : MSBFirst);
        data.append(3, '\0');
        // Each call raises the serial, so every change carries a serial newer than the last one.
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
        // The property is replaced whole in 8-bit format; the sync pushes the change to the server
        // before the test waits for the program to react.
        XChangeProperty(display_, window_, settings_, settings_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_ = 0;
    Atom settings_ = 0;
    // Counts calls to set_theme; it is written both as the property's serial and as the setting's
    // last-change serial.
    uint32_t serial_ = 0;
};

// The page reports what `command` answers each time the answer changes.
std::string watch_script(const std::string& command) {
  // The page posts "watching" once, then calls command every 100 ms and posts { seen } only when
  // the answer's JSON text differs from the last one. The command is spliced into a single-quoted
  // JavaScript string, so it must hold no quote.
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

// Passes as soon as any "seen" probe posted so far matches, whether it is the latest answer or an
// earlier one.
bool seen(ProgramRun& run, const std::function<bool(const Json&)>& match) {
    return eventually([&] {
        for (auto& p : run.probes())
            if (p.contains("seen") && match(p["seen"])) return true;
        return false;
    });
}

// The right-half monitor exists before the program starts. The program's window is then moved to x
// = half + 10, so current_monitor must name the monitor under the window, at x = half and half
// wide, not the screen's left edge.
TEST_F(ProgramAreas, CurrentMonitorIsTheOneUnderTheWindow) {
    RightHalfMonitor monitor;
    ASSERT_GT(monitor.half(), 0);
    ProgramRun run({.probe = watch_script("plugin:window|current_monitor")});
    // "watching" shows the page's loop has started before the window moves.
    ASSERT_TRUE(run.probe_with("watching")) << run.stderr_text();
    XWindows x;
    x.move_to_top(run.pid(), monitor.half() + 10, 10);
    EXPECT_TRUE(seen(run, [&](const Json& m) {
        return m.contains("ok") && m["ok"].is_object() && m["ok"]["position"]["x"] == monitor.half() &&
               m["ok"]["size"]["width"] == monitor.half();
    }));
    EXPECT_EQ(run.quit(), 0);
}

// With the right-half monitor in place, the left half has no monitor. A point there, or off screen
// at x = -50, answers { ok: null }. A point at half + 5 answers the monitor at x = half. A text
// coordinate is refused with err, and only the one monitor is listed.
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
    // The JSON pointer lookup gives -1 when any step of the path is absent, so a null or err
    // answer fails the comparison.
    EXPECT_EQ(p.value("/right/ok/position/x"_json_pointer, -1), half) << p;
    EXPECT_EQ(p["off"], Json({{"ok", nullptr}}));
    EXPECT_TRUE(p["text"].contains("err")) << p;
    // An absent list reads as a null Json, whose size is 0, so the comparison fails.
    EXPECT_EQ(p.value("/all/ok"_json_pointer, Json()).size(), 1u) << p;
    EXPECT_EQ(run.quit(), 0);
}

// The page watches theme while the test's XSETTINGS manager switches the theme name from "Adwaita"
// to "Adwaita-dark" and back, and each answer must follow the change.
TEST_F(ProgramAreas, ThemeFollowsTheGtkThemeAsItChanges) {
    XSettingsManager settings("Adwaita");
    ProgramRun run({.probe = watch_script("plugin:window|theme")});
    ASSERT_TRUE(run.probe_with("watching")) << run.stderr_text();
    EXPECT_TRUE(seen(run, [](const Json& t) { return t == Json({{"ok", "light"}}); }));
    settings.set_theme("Adwaita-dark");
    EXPECT_TRUE(seen(run, [](const Json& t) { return t == Json({{"ok", "dark"}}); }));
    settings.set_theme("Adwaita");
    // The earlier "light" answer is still among the probes, so seen() would pass at once. Only the
    // latest probe being "light" proves the switch back was followed.
    EXPECT_TRUE(eventually([&] {
        auto all = run.probes();
        return !all.empty() && all.back().contains("seen") && all.back()["seen"] == Json({{"ok", "light"}});
    }));
    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramAreas, ThemeReadsTheDarkPreferenceOfTheGtkSettings) {
    // Each case is a GTK 3 settings.ini body and the theme it must give: no keys give light, a
    // dark preference or a dark theme name gives dark, and both turned off give light.
    const std::pair<const char*, const char*> cases[] = {
        {"", "light"},
        {"gtk-application-prefer-dark-theme=1\n", "dark"},
        {"gtk-theme-name=Adwaita-dark\n", "dark"},
        {"gtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n", "light"},
    };
    // Each case starts a fresh program, whose home directory gets the settings file written by
    // prepare before the program starts.
    for (const auto& [ini, expected] : cases) {
        ProgramRun run({.probe = "(async () => post({ theme: await call('plugin:window|theme') }))();",
                        .prepare = [ini = std::string(ini)](const fs::path& home) {
                            fs::create_directories(home / ".config/gtk-3.0");
                            // The temporary stream is closed at the end of this statement, so the
                            // file is complete before the program reads it.
                            std::ofstream(home / ".config/gtk-3.0/settings.ini") << "[Settings]\n" << ini;
                        }});
        auto theme = run.probe_with("theme");
        ASSERT_TRUE(theme) << run.stderr_text();
        EXPECT_EQ((*theme)["theme"], Json({{"ok", expected}})) << ini;
        EXPECT_EQ(run.quit(), 0);
    }
}

// Every command of the core areas' default sets, and the window commands
// granted besides, run from the page; each answer is checked for what the
// command did. Labels "AREA|COMMAND" are the first call of a command; a
// suffix marks a later call of the same one.
constexpr const char* kEveryCommand = R"js(
(async () => {
  const R = {};
  const run = async (label, args) => {
    const cmd = 'plugin:' + label.split(' ')[0];
    R[label] = await call(cmd, args);
    return R[label].ok;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  for (const q of ['get_all_windows', 'scale_factor', 'inner_position', 'outer_position', 'inner_size', 'outer_size',
                   'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable',
                   'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'title',
                   'current_monitor', 'primary_monitor', 'available_monitors', 'cursor_position', 'theme',
                   'is_always_on_top', 'is_always_on_bottom', 'is_skip_taskbar'])
    await run('window|' + q);
  await run('window|monitor_from_point', { x: 5, y: 5 });
  await run('window|internal_toggle_maximize');
  await run('window|hide');
  await run('window|is_visible hidden');
  await run('window|show');
  await run('window|is_visible shown');
  await run('window|minimize');
  await run('window|set_focus');
  await run('window|close');
  await sleep(200);
  await run('window|is_visible closed');
  await run('window|show again');

  for (const q of ['name', 'version', 'identifier', 'tauri_version', 'bundle_type', 'supports_multiple_windows'])
    await run('app|' + q);
  const listener = await run('app|register_listener', { event: 'back-button' });
  await run('app|remove_listener', { event: 'back-button', id: listener });
  await run('app|remove_listener again', { event: 'back-button', id: listener });

  const eventId = await run('event|listen', { event: 'probe:one', target: { kind: 'Any' }, handler: 1 });
  await run('event|emit', { event: 'probe:one', payload: { n: 1 } });
  await run('event|emit_to', { target: { kind: 'WebviewWindow', label: 'main' }, event: 'probe:two', payload: 2 });
  await run('event|unlisten', { event: 'probe:one', eventId });

  const image = await run('image|new', { width: 1, height: 1, rgba: [1, 2, 3, 4] });
  await run('image|rgba', { rid: image });
  await run('image|size', { rid: image });
  const png = Uint8Array.from(atob(PNG_2X3), (c) => c.charCodeAt(0));
  const decoded = await run('image|from_bytes', { bytes: [...png] });
  await run('image|size decoded', { rid: decoded });
  await run('image|from_bytes garbage', { bytes: [1, 2, 3] });
  await run('image|from_path', { path: '/etc/hostname' });
  // Pixels that do not fill the size are refused where the image is made.
  await run('image|new short', { width: 2, height: 2, rgba: [1, 2, 3, 4] });
  await run('image|new long', { width: 1, height: 1, rgba: [1, 2, 3, 4, 5] });
  await run('image|new no pixels', { width: 1, height: 1 });
  await run('image|new too wide', { width: 1025, height: 1, rgba: [] });
  await run('image|new not bytes', { width: 1, height: 1, rgba: [1, 2, 3, 256] });

  await run('path|resolve_directory', { directory: 11 });
  await run('path|resolve_directory text', { directory: 'home' });
  await run('path|resolve', { paths: ['/a', 'b', '..', 'c'] });
  await run('path|normalize', { path: '/a/./b/../c' });
  await run('path|join', { paths: ['a', 'b'] });
  await run('path|dirname', { path: '/a/b.txt' });
  await run('path|extname', { path: '/a/b.txt' });
  await run('path|basename', { path: '/a/b.txt', ext: '.txt' });
  await run('path|is_absolute', { path: '/a' });

  const [item] = await run('menu|new', { kind: 'MenuItem', options: { id: 'i1', text: 'Uno' } });
  const [check] = await run('menu|new check', { kind: 'Check', options: { id: 'c1', text: 'Due' } });
  const [sep] = await run('menu|new separator', { kind: 'Predefined', options: { item: 'Separator' } });
  const [sub] = await run('menu|new submenu', { kind: 'Submenu', options: { id: 's1', text: 'Tre' } });
  const [iconItem] = await run('menu|new icon', { kind: 'Icon', options: { id: 'p1', text: 'Quattro', icon: image } });
  await run('menu|new unknown predefined', { kind: 'Predefined', options: { item: 'Services' } });
  await run('menu|new bad accelerator', { kind: 'MenuItem', options: { text: 'x', accelerator: 'Ctrl+Nope' } });
  const [menu] = await run('menu|new menu', { kind: 'Menu', options: { items: [[item, 'MenuItem']] } });
  await run('menu|append', { rid: menu, kind: 'Menu', items: [[check, 'Check']] });
  await run('menu|prepend', { rid: menu, kind: 'Menu', items: [[sub, 'Submenu']] });
  await run('menu|insert', { rid: menu, kind: 'Menu', items: [[sep, 'Predefined']], position: 1 });
  await run('menu|insert past the end', { rid: menu, kind: 'Menu', items: [[iconItem, 'Icon']], position: 9 });
  await run('menu|append itself', { rid: sub, kind: 'Submenu', items: [[sub, 'Submenu']] });
  await run('menu|append a menu', { rid: sub, kind: 'Submenu', items: [[menu, 'Menu']] });
  await run('menu|items', { rid: menu, kind: 'Menu' });
  await run('menu|get', { rid: menu, kind: 'Menu', id: 'c1' });
  await run('menu|remove', { rid: menu, kind: 'Menu', item: [sep, 'Predefined'] });
  await run('menu|remove_at', { rid: menu, kind: 'Menu', position: 0 });
  await run('menu|items after', { rid: menu, kind: 'Menu' });
  await run('menu|text', { rid: item, kind: 'MenuItem' });
  await run('menu|set_text', { rid: item, kind: 'MenuItem', text: 'Uno bis' });
  await run('menu|text after', { rid: item, kind: 'MenuItem' });
  await run('menu|is_enabled', { rid: item, kind: 'MenuItem' });
  await run('menu|set_enabled', { rid: item, kind: 'MenuItem', enabled: false });
  await run('menu|is_enabled after', { rid: item, kind: 'MenuItem' });
  await run('menu|set_accelerator', { rid: item, kind: 'MenuItem', accelerator: 'CmdOrCtrl+Shift+Q' });
  await run('menu|set_accelerator bad', { rid: item, kind: 'MenuItem', accelerator: 'Hyper+Q' });
  await run('menu|is_checked', { rid: check, kind: 'Check' });
  await run('menu|set_checked', { rid: check, kind: 'Check', checked: true });
  await run('menu|is_checked after', { rid: check, kind: 'Check' });
  await run('menu|is_checked of an item', { rid: item, kind: 'MenuItem' });
  await run('menu|set_icon', { rid: iconItem, kind: 'Icon', icon: decoded });
  await run('menu|set_icon of an item', { rid: item, kind: 'MenuItem', icon: decoded });
  let chain = (await run('menu|new chain', { kind: 'Submenu', options: { text: '0' } }))[0];
  const bottom = chain;
  const chains = [chain];  // chains[n] holds n levels below it
  for (let level = 1; level <= 17 && !('menu|new too deep' in R); level++) {
    const made = await call('plugin:menu|new', { kind: 'Submenu', options: { text: String(level), items: [[chain, 'Submenu']] } });
    if ('ok' in made) chains.push(chain = made.ok[0]); else R['menu|new too deep'] = { level, ...made };
  }
  await run('menu|new inline too deep', { kind: 'Menu', options: { items: [{ kind: 'Submenu', text: 'x', items: [[chains[15], 'Submenu']] }] } });
  await run('menu|append too deep', { rid: bottom, kind: 'Submenu', items: [[item, 'MenuItem']] });
  const [standard] = await run('menu|create_default');
  await run('menu|popup far away', { rid: menu, kind: 'Menu', at: { x: 1e300, y: -1e300 } });
  await run('menu|popup', { rid: menu, kind: 'Menu', at: { x: 10, y: 10 } });
  await run('menu|set_as_window_menu', { rid: menu, kind: 'Menu', window: 'main' });
  await sleep(500);
  await run('webview|webview_position under a bar');
  await run('menu|set_as_app_menu', { rid: standard, kind: 'Menu' });
  await run('menu|set_as_window_menu none', { rid: null, window: 'main' });
  await run('menu|set_as_app_menu none', { rid: null });
  await sleep(500);
  await run('webview|webview_position without a bar');
  await run('menu|set_as_windows_menu_for_nsapp', { rid: menu, kind: 'Menu' });
  await run('menu|set_as_help_menu_for_nsapp', { rid: menu, kind: 'Menu' });

  await run('tray|new', { options: { id: 'probe', tooltip: 'Sonda' } });
  await run('tray|get_by_id', { id: 'probe' });
  await run('tray|set_tooltip', { rid: 'probe', tooltip: 'Sonda bis' });
  await run('tray|set_title', { rid: 'probe', title: 'Titolo' });
  await run('tray|set_visible', { rid: 'probe', visible: false });
  await run('tray|set_visible text', { rid: 'probe', visible: 'no' });
  await run('tray|set_icon', { rid: 'probe', icon: image });
  await run('tray|set_menu', { rid: 'probe', menu: [menu, 'Menu'] });
  await run('tray|set_temp_dir_path', { rid: 'probe', path: '/tmp' });
  await run('tray|set_icon_as_template', { rid: 'probe', asTemplate: true });
  await run('tray|set_icon_with_as_template', { rid: 'probe', icon: null, asTemplate: false });
  await run('tray|set_show_menu_on_left_click', { rid: 'probe', onLeft: true });
  await run('tray|remove_by_id', { id: 'probe' });
  await run('tray|get_by_id gone', { id: 'probe' });
  await run('tray|remove_by_id main', { id: 'main' });

  await run('resources|close', { rid: image });
  await run('image|size closed', { rid: image });

  await run('webview|get_all_webviews');
  await run('webview|webview_position');
  await run('webview|webview_size');
  await run('webview|internal_toggle_devtools');
  await run('webview|internal_toggle_devtools closed');
  await sleep(300);
  post({ results: R });
})();
)js";

using Check = std::function<bool(const Json&)>;
// Passes only an answer equal to { ok: expected }; any extra key fails it.
Check ok_eq(Json expected) {
    return [expected](const Json& a) { return a == Json({{"ok", expected}}); };
}
// Passes any answer whose ok value passes the test; the answer is not checked for other keys.
Check ok_that(std::function<bool(const Json&)> test) {
    return [test](const Json& a) { return a.contains("ok") && test(a["ok"]); };
}
// The err value must be a string that contains part somewhere in it.
Check err_with(std::string part) {
    return [part](const Json& a) {
        return a.contains("err") && a["err"].is_string() && a["err"].get<std::string>().find(part) != std::string::npos;
    };
}
// Passes only an answer equal to { err: text }.
Check err_eq(std::string text) {
    return [text](const Json& a) { return a == Json({{"err", text}}); };
}
// value() gives a null Json for an absent key, and a null is not a number, so a point needs both x
// and y as numbers.
bool is_point(const Json& p) { return p.is_object() && p.value("x", Json()).is_number() && p.value("y", Json()).is_number(); }
// Checks only that size and position are present, not their contents.
bool is_monitor(const Json& m) { return m.is_object() && m.contains("size") && m.contains("position"); }
// A menu reference is a two-element array: a numeric rid followed by the kind string.
Check ref_to(const std::string& kind) {
    return ok_that([kind](const Json& r) { return r.is_array() && r.size() == 2 && r[0].is_number() && r[1] == kind; });
}

// A 2 × 3 PNG (gdk-pixbuf reads it into RGBA).
constexpr const char* kPng2x3 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAEUlEQVR4nGPgEpH7D8IMGAwAWwsHY6MDm74AAAAASUVORK5CYII=";

// The page runs every call of kEveryCommand once and posts all answers together, each under its
// label. Each answer is then checked against the table, and the table itself is checked to cover
// the published commands.
TEST_F(ProgramAreas, EveryPublishedCommandDoesWhatItSays) {
    // The script uses PNG_2X3, so the constant is defined ahead of it in the same probe text.
    ProgramRun run({.probe = std::string("const PNG_2X3 = '") + kPng2x3 + "';\n" + kEveryCommand});
    // Up to 60 s, since the script runs well over a hundred calls and sleeps 1.5 s in all.
    auto done = run.probe_with("results", std::chrono::seconds(60));
    ASSERT_TRUE(done) << run.stderr_text();
    // For nesting, "menu|new chain" is a single submenu, and each wrap adds one level. Wraps up to
    // level 16 are accepted; the wrap at level 17 is refused and recorded with level 17. Wrapping
    // chains[15] inline, and appending under the innermost submenu, are refused with the same
    // reason.
    const Json& results = (*done)["results"];
    // "path|resolve_directory" with directory 11 must answer the program's home directory as the
    // test set it up.
    const std::string home = run.home().string();

    // Labels map to checks; a label with a suffix after a space is a later call of the same
    // command, judged against the state the earlier calls left.
    const std::map<std::string, Check> checks{
        {"window|get_all_windows", ok_eq({"main"})},
        {"window|scale_factor", ok_eq(1)},
        {"window|inner_position", ok_that(is_point)},
        {"window|outer_position", ok_that(is_point)},
        {"window|inner_size", ok_eq({{"width", 1100}, {"height", 720}})},
        {"window|outer_size", ok_that([](const Json& s) { return s.value("width", 0) >= 1100 && s.value("height", 0) >= 720; })},
        {"window|is_fullscreen", ok_eq(false)},
        {"window|is_minimized", ok_eq(false)},
        {"window|is_maximized", ok_eq(false)},
        {"window|is_focused", ok_that([](const Json& b) { return b.is_boolean(); })},
        {"window|is_decorated", ok_eq(true)},
        {"window|is_resizable", ok_eq(true)},
        {"window|is_maximizable", ok_eq(true)},
        {"window|is_minimizable", ok_eq(true)},
        {"window|is_closable", ok_eq(true)},
        {"window|is_visible", ok_eq(true)},
        {"window|is_enabled", ok_eq(true)},
        {"window|title", ok_eq("Velnor Drive")},
        {"window|current_monitor", ok_that(is_monitor)},
        {"window|primary_monitor", ok_that(is_monitor)},
        {"window|available_monitors", ok_that([](const Json& l) { return l.is_array() && !l.empty() && is_monitor(l[0]); })},
        {"window|monitor_from_point", ok_that(is_monitor)},
        {"window|cursor_position", ok_that(is_point)},
        {"window|theme", ok_eq("light")},
        {"window|is_always_on_top", ok_eq(false)},
        {"window|is_always_on_bottom", ok_eq(false)},
        {"window|is_skip_taskbar", ok_eq(false)},
        {"window|internal_toggle_maximize", ok_eq(nullptr)},
        {"window|hide", ok_eq(nullptr)},
        {"window|is_visible hidden", ok_eq(false)},
        {"window|show", ok_eq(nullptr)},
        {"window|is_visible shown", ok_eq(true)},
        {"window|minimize", ok_eq(nullptr)},
        {"window|set_focus", ok_eq(nullptr)},
        {"window|close", ok_eq(nullptr)},
        {"window|is_visible closed", ok_eq(false)},  // the program hides its window on a close
        {"window|show again", ok_eq(nullptr)},

        {"app|name", ok_eq("Velnor Drive")},
        {"app|version", ok_eq("0.2.2")},
        {"app|identifier", ok_eq("com.velnor.drive")},
        {"app|tauri_version", ok_that([](const Json& v) { return v.is_string() && !v.get<std::string>().empty(); })},
        {"app|bundle_type", ok_eq(nullptr)},
        {"app|supports_multiple_windows", ok_eq(true)},
        {"app|register_listener", ok_that([](const Json& id) { return id.is_number_unsigned(); })},
        {"app|remove_listener", ok_eq(nullptr)},
        {"app|remove_listener again", err_with("no application listener")},

        {"event|listen", ok_that([](const Json& id) { return id.is_number_unsigned(); })},
        {"event|emit", ok_eq(nullptr)},
        {"event|emit_to", ok_eq(nullptr)},
        {"event|unlisten", ok_eq(nullptr)},

        {"image|new", ok_that([](const Json& rid) { return rid.is_number_unsigned(); })},
        {"image|rgba", ok_eq({1, 2, 3, 4})},
        {"image|size", ok_eq({{"width", 1}, {"height", 1}})},
        {"image|from_bytes", ok_that([](const Json& rid) { return rid.is_number_unsigned(); })},
        {"image|size decoded", ok_eq({{"width", 2}, {"height", 3}})},
        {"image|from_bytes garbage", err_with("cannot decode the image")},
        {"image|from_path", err_eq("path not allowed on the configured scope: /etc/hostname")},
        {"image|new short", err_eq("invalid image: rgba must hold width × height × 4 bytes")},
        {"image|new long", err_eq("invalid image: rgba must hold width × height × 4 bytes")},
        {"image|new no pixels", err_eq("invalid image: rgba must hold width × height × 4 bytes")},
        {"image|new too wide", err_eq("invalid image: width and height must be 1 to 1024")},
        {"image|new not bytes", err_eq("invalid image: rgba holds bytes 0 to 255")},

        {"path|resolve_directory", ok_eq(home)},
        {"path|resolve_directory text", err_with("invalid args")},
        {"path|resolve", ok_eq("/a/c")},
        {"path|normalize", ok_eq("/a/c")},
        {"path|join", ok_eq("a/b")},
        {"path|dirname", ok_eq("/a")},
        {"path|extname", ok_eq("txt")},
        {"path|basename", ok_eq("b")},
        {"path|is_absolute", ok_eq(true)},

        {"menu|new", ok_that([](const Json& r) { return r.is_array() && r[1] == "i1"; })},
        {"menu|new check", ok_that([](const Json& r) { return r.is_array() && r[1] == "c1"; })},
        {"menu|new separator", ok_that([](const Json& r) { return r.is_array(); })},
        {"menu|new submenu", ok_that([](const Json& r) { return r.is_array() && r[1] == "s1"; })},
        {"menu|new icon", ok_that([](const Json& r) { return r.is_array() && r[1] == "p1"; })},
        {"menu|new unknown predefined", err_with("has no equivalent here")},
        {"menu|new bad accelerator", err_with("invalid accelerator")},
        {"menu|new menu", ok_that([](const Json& r) { return r.is_array(); })},
        {"menu|append", ok_eq(nullptr)},
        {"menu|prepend", ok_eq(nullptr)},
        {"menu|insert", ok_eq(nullptr)},
        {"menu|insert past the end", err_with("past the end")},
        {"menu|append itself", err_with("cannot hold itself")},
        {"menu|append a menu", err_with("cannot be an item")},
        {"menu|items", ok_that([](const Json& l) {
             // prepend puts the submenu first and insert at 1 puts the separator second, giving
             // Submenu, Predefined, MenuItem, Check; the insert past the end changed nothing.
             // After remove takes the separator and remove_at 0 takes the submenu, MenuItem and
             // Check are left.
             return l.size() == 4 && l[0][1] == "Submenu" && l[1][1] == "Predefined" && l[2][1] == "MenuItem" &&
                    l[3][1] == "Check";
         })},
        {"menu|get", ref_to("Check")},
        {"menu|remove", ok_eq(nullptr)},
        {"menu|remove_at", ref_to("Submenu")},
        {"menu|items after", ok_that([](const Json& l) { return l.size() == 2 && l[0][1] == "MenuItem" && l[1][1] == "Check"; })},
        {"menu|text", ok_eq("Uno")},
        {"menu|set_text", ok_eq(nullptr)},
        {"menu|text after", ok_eq("Uno bis")},
        {"menu|is_enabled", ok_eq(true)},
        {"menu|set_enabled", ok_eq(nullptr)},
        {"menu|is_enabled after", ok_eq(false)},
        {"menu|set_accelerator", ok_eq(nullptr)},
        {"menu|set_accelerator bad", err_with("unknown modifier Hyper")},
        {"menu|is_checked", ok_eq(false)},
        {"menu|set_checked", ok_eq(nullptr)},
        {"menu|is_checked after", ok_eq(true)},
        {"menu|is_checked of an item", err_with("only a check item")},
        {"menu|set_icon", ok_eq(nullptr)},
        {"menu|set_icon of an item", err_with("only an icon item")},
        {"menu|new chain", ok_that([](const Json& r) { return r.is_array(); })},
        {"menu|new too deep", [](const Json& a) { return a.value("level", 0) == 17 && err_with("nest at most 16")(a); }},
        {"menu|append too deep", err_with("nest at most 16")},
        {"menu|new inline too deep", err_with("nest at most 16")},
        {"menu|create_default", ok_that([](const Json& r) { return r.is_array() && r.size() == 2; })},
        {"menu|popup far away", ok_eq(nullptr)},
        {"menu|popup", ok_eq(nullptr)},
        {"menu|set_as_window_menu", ok_eq(nullptr)},
        {"webview|webview_position under a bar", ok_that([](const Json& p) { return p["x"] == 0 && p["y"].get<int>() > 0; })},
        {"menu|set_as_app_menu", ok_eq(nullptr)},
        {"menu|set_as_window_menu none", ref_to("Menu")},
        {"menu|set_as_app_menu none", ref_to("Menu")},
        {"webview|webview_position without a bar", ok_eq({{"x", 0}, {"y", 0}})},
        {"menu|set_as_windows_menu_for_nsapp", err_with("is not available on this platform")},
        {"menu|set_as_help_menu_for_nsapp", err_with("is not available on this platform")},

        {"tray|new", ok_eq({"probe", "probe"})},
        {"tray|get_by_id", ok_eq("probe")},
        {"tray|set_tooltip", ok_eq(nullptr)},
        {"tray|set_title", ok_eq(nullptr)},
        {"tray|set_visible", ok_eq(nullptr)},
        {"tray|set_visible text", err_with("invalid args `visible`")},
        {"tray|set_icon", ok_eq(nullptr)},
        {"tray|set_menu", ok_eq(nullptr)},
        {"tray|set_temp_dir_path", ok_eq(nullptr)},
        {"tray|set_icon_as_template", ok_eq(nullptr)},
        {"tray|set_icon_with_as_template", ok_eq(nullptr)},
        {"tray|set_show_menu_on_left_click", ok_eq(nullptr)},
        {"tray|remove_by_id", ok_eq(true)},
        {"tray|get_by_id gone", ok_eq(nullptr)},
        {"tray|remove_by_id main", err_with("belongs to the application")},

        {"resources|close", ok_eq(nullptr)},
        {"image|size closed", err_with("image not found")},

        {"webview|get_all_webviews", ok_eq({{{"label", "main"}, {"windowLabel", "main"}}})},
        {"webview|webview_position", ok_eq({{"x", 0}, {"y", 0}})},
        {"webview|webview_size", ok_eq({{"width", 1100}, {"height", 720}})},
        {"webview|internal_toggle_devtools", ok_eq(nullptr)},
        {"webview|internal_toggle_devtools closed", ok_eq(nullptr)},
    };

    // A label without an answer ends the test; wrong answers are each reported with their text and
    // the loop goes on.
    for (const auto& [label, check] : checks) {
        ASSERT_TRUE(results.contains(label)) << label << " did not run";
        EXPECT_TRUE(check(results[label])) << label << ": " << results[label];
    }
    // The page's listener is removed only after the emit, so probe:one reached the page exactly
    // once with { n: 1 }, and probe:two reached the window "main" once with 2.
    EXPECT_EQ(events(run, "probe:one"), std::vector<Json>{Json({{"n", 1}})});
    EXPECT_EQ(events(run, "probe:two"), std::vector<Json>{Json(2)});

    // The table covers every command that the core areas publish in their
    // default sets, and the window commands granted besides.
    std::set<std::string> covered;
    // The command name is the label up to its first space, so "window|is_visible hidden" counts as
    // "window|is_visible".
    for (const auto& [label, check] : checks) covered.insert(label.substr(0, label.find(' ')));
    // Each area's entry is dereferenced at once, so every area named here must be in the
    // catalogue.
    for (std::string_view area : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
        for (std::string_view command : fw::find_catalogue(area)->default_commands)
            EXPECT_TRUE(covered.contains(std::string(area) + "|" + std::string(command))) << area << "|" << command;
    // These window commands lie outside the default sets but are granted, and the script calls
    // each of them.
    for (const char* command : {"close", "hide", "show", "minimize", "set_focus"})
        EXPECT_TRUE(covered.contains(std::string("window|") + command)) << command;

    // The program's own tray is still there, with its menu.
    ASSERT_TRUE(run.tray_registered());
    EXPECT_EQ(run.quit(), 0);
}

// Items of a dbusmenu layout below its root, every level counted.
size_t layout_items(GVariant* node) {
    GVariant* children = g_variant_get_child_value(node, 2);
    size_t count = 0;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        count += 1 + layout_items(child);
        // Both the unboxed node and its box are released after the recursion has counted below
        // them.
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return count;
}

// Menus a hostile page builds to freeze or exhaust the program: huge, made
// of shared submenus, with huge labels, refused calls by the thousand. Each
// is refused with its reason; the largest menu that fits pops up, shows as
// a menu bar and on a tray icon; the main thread keeps answering the tray
// host throughout and the program's memory stays within a bound.
TEST_F(ProgramAreas, HostileMenusAreRefusedAndTheProgramKeepsAnswering) {
    // run keeps each label's answer and the longest time any call under that label took. The page
    // posts "started" and pauses 300 ms, giving the test time to read the memory baseline and
    // start watching the main thread before the heavy calls.
    ProgramRun run({.probe = R"js(
(async () => {
  const R = {}, T = {};
  const run = async (label, cmd, args) => {
    const start = performance.now();
    R[label] = await call('plugin:' + cmd, args);
    T[label] = Math.max(T[label] ?? 0, Math.round(performance.now() - start));
    return R[label].ok;
  };
  const many = (n, entry) => Array.from({ length: n }, () => entry);
  post({ started: true });
  await new Promise((r) => setTimeout(r, 300));
  const [item] = await run('item', 'menu|new', { kind: 'MenuItem', options: { text: 'Una' } });
  const ref = [item, 'MenuItem'];
  await run('100000 inline', 'menu|new', { kind: 'Menu', options: { items: many(100000, { text: 'x' }) } });
  const [menu] = await run('menu', 'menu|new', { kind: 'Menu', options: {} });
  await run('100000 appended', 'menu|append', { rid: menu, kind: 'Menu', items: many(100000, ref) });
  for (let appended = 0; ; appended++) {
    const a = await call('plugin:menu|append', { rid: menu, kind: 'Menu', items: [ref] });
    if (!('ok' in a)) { R['one by one'] = { appended, ...a }; break; }
  }
  await run('250 popup', 'menu|popup', { rid: menu, kind: 'Menu', at: { x: 10, y: 10 } });
  for (const per of [8, 4]) {
    let level = ref;
    for (let n = 1; n <= 12; n++) {
      const made = await call('plugin:menu|new', { kind: 'Submenu', options: { text: 'L' + n, items: many(per, level) } });
      if (!('ok' in made)) { R['tower ' + per] = { reached: n - 1, ...made }; break; }
      level = [made.ok[0], 'Submenu'];
      await run('tower ' + per + ' popup', 'menu|popup', { rid: made.ok[0], kind: 'Submenu', at: { x: 10, y: 10 } });
    }
  }
  const huge = 'x'.repeat(10 << 20);
  await run('label 10 MiB', 'menu|new', { kind: 'MenuItem', options: { text: huge } });
  await run('set_text 10 MiB', 'menu|set_text', { rid: item, kind: 'MenuItem', text: huge });
  await run('accelerator 10 MiB', 'menu|set_accelerator', { rid: item, kind: 'MenuItem', accelerator: huge });

  // The largest menu that fits, with the longest labels.
  const label = 'é'.repeat(128);
  const subs = many(4, { kind: 'Submenu', text: label, items: many(249, { text: label }) });
  const [largest] = await run('largest', 'menu|new', { kind: 'Menu', options: { items: subs } });
  await run('largest popup', 'menu|popup', { rid: largest, kind: 'Menu', at: { x: 10, y: 10 } });
  await run('largest bar', 'menu|set_as_window_menu', { rid: largest, kind: 'Menu' });
  await run('largest tray', 'tray|new', { options: { id: 'probe', menu: [largest, 'Menu'] } });

  // Refused calls leave none of the items they made.
  const refused = [...many(199, { text: 'x' }), { kind: 'Nope' }];
  const [before] = await run('before', 'menu|new', { kind: 'MenuItem', options: {} });
  for (let i = 0; i < 1000; i++) await run('refused new', 'menu|new', { kind: 'Menu', options: { items: refused } });
  const [after] = await run('after', 'menu|new', { kind: 'MenuItem', options: {} });
  let reachable = 0;
  for (const start of [before + 1, after - 200])
    for (let rid = start; rid < start + 200; rid++) if ('ok' in await call('plugin:menu|text', { rid })) reachable++;
  R.reachable = reachable;
  R.span = after - before;
  post({ results: R, times: T });
})();
)js"});
    // After "started" the heavy calls have not begun, so the measurements below start from a quiet
    // program.
    ASSERT_TRUE(run.probe_with("started")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    const long rss_before = rss_kib(run.pid());
    // Watches the program's answers to the tray host while the page works; it is stopped once the
    // results arrive or the 120 s wait ends.
    MainThreadProbe main_thread(run.watcher());
    auto done = run.probe_with("results", std::chrono::seconds(120));
    main_thread.stop();
    ASSERT_TRUE(done) << "the page's hostile menus did not all come back; " << main_thread.answers()
                      << " answers to the host, the longest after " << main_thread.longest().count() << " ms";
    const Json& results = (*done)["results"];
    const long rss_after = rss_kib(run.pid());

    // The limits the program states: 250 items in one menu, 1000 items shown in all counting every
    // submenu level, and 256 bytes of item text.
    const std::string items = "a menu holds at most 250 items";
    const std::string total = "a menu shows at most 1000 items in all, its submenus' items included";
    const std::string label = "a menu item's text is longer than 256 bytes";
    EXPECT_EQ(results["100000 inline"], Json({{"err", items}}));
    EXPECT_EQ(results["100000 appended"], Json({{"err", items}}));
    // The 100000-item append added nothing, so the menu starts empty. 250 single appends pass and
    // the 251st is refused, which is recorded with appended 250.
    EXPECT_EQ(results["one by one"], Json({{"appended", 250}, {"err", items}}));
    // 8, 72, 584 items, then 4680; 4, 20, 84, 340, then 1364.
    EXPECT_EQ(results["tower 8"], Json({{"reached", 3}, {"err", total}}));
    EXPECT_EQ(results["tower 4"], Json({{"reached", 4}, {"err", total}}));
    // Every tower level that was accepted also popped up; the recorded answer is the last popup's.
    EXPECT_EQ(results["tower 8 popup"], Json({{"ok", nullptr}}));
    EXPECT_EQ(results["250 popup"], Json({{"ok", nullptr}}));
    EXPECT_EQ(results["label 10 MiB"], Json({{"err", label}}));
    EXPECT_EQ(results["set_text 10 MiB"], Json({{"err", label}}));
    EXPECT_EQ(results["accelerator 10 MiB"], Json({{"err", "an accelerator is longer than 64 bytes"}}));
    // Each label is 128 'é', which is 256 bytes in UTF-8, right at the limit. The largest menu has
    // 4 submenus of 249 items each, so 4 + 996 = 1000 items, also right at the limit; it must be
    // accepted by popup, window bar and tray alike.
    for (const char* accepted : {"largest", "largest popup", "largest bar", "largest tray"})
        EXPECT_TRUE(results[accepted].contains("ok")) << accepted << ": " << results[accepted];
    // Each refused call lists 199 plain items and then an entry of unknown kind, so items are made
    // before the refusal comes.
    EXPECT_EQ(results["refused new"], Json({{"err", "unknown menu item kind Nope"}}));
    // before and after are rids handed out around the 1000 refused calls; a span over 200000 shows
    // the refused calls used up rids as they went.
    EXPECT_GT(results["span"].get<int>(), 1000 * 200) << "each refused call made its items first";
    // The 200 rids after before and the 200 before after are tried with menu|text; none of them
    // may answer ok.
    EXPECT_EQ(results["reachable"], 0) << "items of refused calls are reachable by their rids";

    // The host reads the largest menu whole from the page's tray icon.
    FakeWatcher& tray = run.watcher();
    auto probe = item_with_id(tray, "probe");
    ASSERT_TRUE(probe);
    // GetLayout from parent 0 with depth -1 asks for every level, with no property names; the
    // reply is a revision number followed by the root node.
    const gchar* no_props[] = {nullptr};
    GVariant* layout = tray.call_at(*probe, tray.menu_path_of(*probe).c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))");
    ASSERT_TRUE(layout);
    // Child 1 of the reply is the root node; child 0 is the revision number.
    GVariant* root = g_variant_get_child_value(layout, 1);
    // The host must receive all 4 + 4 × 249 = 1000 items of the largest menu.
    EXPECT_EQ(layout_items(root), 1000u);
    g_variant_unref(root);
    g_variant_unref(layout);

    // Bounds that hold on a loaded machine; without the limits the main
    // thread stalls for many seconds and the memory grows by gigabytes.
    EXPECT_GT(main_thread.answers(), 10);
    EXPECT_LT(main_thread.longest(), kMainThreadBound) << "the main thread kept the host waiting this long";
#ifdef __SANITIZE_ADDRESS__
    // The bound is larger under AddressSanitizer, which holds freed memory back before reuse.
    constexpr long kGrowthKib = 900 * 1024;  // freed memory waits in AddressSanitizer's quarantine
#else
    constexpr long kGrowthKib = 300 * 1024;
#endif
    EXPECT_LT(rss_after - rss_before, kGrowthKib) << "KiB more memory after the hostile menus";
    // The measurements are printed so that a run's numbers can be read in its log.
    std::printf("hostile menus: host answered %d times, longest wait %lld ms; RSS %ld -> %ld KiB; calls (ms): %s\n",
                main_thread.answers(), static_cast<long long>(main_thread.longest().count()), rss_before, rss_after,
                (*done)["times"].dump().c_str());
    // Even after all the refused calls, the program must still quit with status 0.
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
