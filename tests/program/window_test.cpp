// The window `main` of the real program, as the X server and the page see it,
// and its close-to-tray behaviour.
#include "program/program_harness.h"

#include <fcntl.h>

namespace velnor::testing {
namespace {

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// A display of the test's own with a real window manager (openbox) on it, so
// that the window gets a frame, a placement of the manager's choosing and an
// EWMH state that others can change. Its own X server keeps the manager away
// from the other tests' windows.
class ManagedDisplay {
public:
    ManagedDisplay() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
        int fds[2];
        if (pipe(fds) != 0) return;
        int quiet = open("/dev/null", O_WRONLY);
        xvfb_ = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, env, fds[1], quiet);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            close(quiet);
            return;
        }
        name_ = ":" + number;
        display_ = XOpenDisplay(name_.c_str());
        if (!display_) {
            close(quiet);
            return;
        }
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        env.push_back("DISPLAY=" + name_);
        openbox_ = spawn({"openbox", "--sm-disable"}, env, quiet, quiet);
        close(quiet);
        managed_ = eventually([&] { return window_property(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).size() == 1; });
    }
    ~ManagedDisplay() {
        if (display_) XCloseDisplay(display_);
        for (pid_t pid : {openbox_, xvfb_})
            if (pid > 0) {
                kill(pid, SIGTERM);
                wait_exit(pid);
            }
    }

    // Xvfb and openbox are installed and the manager runs.
    bool ok() const { return managed_; }
    const std::string& name() const { return name_; }
    ::Window root() const { return DefaultRootWindow(display_); }

    // The client window of process `pid` that the manager manages, or 0.
    ::Window client_of(pid_t pid) {
        XSync(display_, False);
        ::Window found = 0;
        int best_area = 100;
        for (long w : window_property(root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto pids = window_property(w, "_NET_WM_PID", XA_CARDINAL);
            XWindowAttributes attrs;
            if (pids.size() == 1 && pids[0] == pid && XGetWindowAttributes(display_, w, &attrs) &&
                attrs.width * attrs.height > best_area) {
                best_area = attrs.width * attrs.height;
                found = w;
            }
        }
        return found;
    }

    bool viewable(::Window w) {
        XWindowAttributes attrs;
        return w && XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
    }

    // The client area's top left corner on the screen.
    std::optional<std::pair<int, int>> client_origin(::Window w) {
        int x = 0, y = 0;
        ::Window child;
        XSync(display_, False);
        if (!w || !XTranslateCoordinates(display_, w, root(), 0, 0, &x, &y, &child)) return std::nullopt;
        return std::pair{x, y};
    }

    // left, right, top, bottom
    std::vector<long> frame_extents(::Window w) { return window_property(w, "_NET_FRAME_EXTENTS", XA_CARDINAL); }

    std::optional<std::pair<int, int>> frame_origin(::Window w) {
        auto origin = client_origin(w);
        auto extents = frame_extents(w);
        if (!origin || extents.size() != 4) return std::nullopt;
        return std::pair{origin->first - int(extents[0]), origin->second - int(extents[2])};
    }

    bool has_state(::Window w, const char* state) {
        const long wanted = static_cast<long>(XInternAtom(display_, state, False));
        for (long atom : window_property(w, "_NET_WM_STATE", XA_ATOM))
            if (atom == wanted) return true;
        return false;
    }

    // As a pager asks the manager: _NET_WM_STATE with action 0 remove, 1 add.
    void change_state(::Window w, long action, const char* first, const char* second = nullptr) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = action;
        event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, first, False));
        event.xclient.data.l[2] = second ? static_cast<long>(XInternAtom(display_, second, False)) : 0;
        event.xclient.data.l[3] = 2;  // from a pager
        XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
    }

    // As a user dragging the window does, through the manager.
    void move(::Window w, int x, int y) {
        XMoveWindow(display_, w, x, y);
        XFlush(display_);
    }

    void request_close(::Window w) { send_close_request(display_, w); }

private:
    std::vector<long> window_property(::Window w, const char* name, Atom wanted) {
        std::vector<long> out;
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False, wanted, &type, &format,
                               &count, &after, &data) == Success && data) {
            if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return out;
    }

    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::string name_;
    Display* display_ = nullptr;
    bool managed_ = false;
};

// The page asks for the window's position and states over and over; each
// answer is a probe line {tick, inner, outer, above, below, skip}.
constexpr const char* kAskAgainAndAgain = R"js(
(async () => {
  post({ loaded: true });
  const ask = async (q) => (await call('plugin:window|' + q)).ok;
  for (let tick = 0; ; tick++) {
    post({ tick, inner: await ask('inner_position'), outer: await ask('outer_position'),
           above: await ask('is_always_on_top'), below: await ask('is_always_on_bottom'),
           skip: await ask('is_skip_taskbar') });
    await new Promise((r) => setTimeout(r, 50));
  }
})();
)js";

// Waits for a page answer that satisfies `want`; the last answer seen is kept in `last`.
bool page_answers(ProgramRun& run, Json& last, const std::function<bool(const Json&)>& want) {
    return eventually([&] {
        auto all = run.probes();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->is_object() && it->contains("tick")) {
                last = *it;
                return want(*it);
            }
        return false;
    });
}

Json point(std::pair<int, int> p) { return Json{{"x", p.first}, {"y", p.second}}; }

class ManagedWindow : public ProgramWindow {
protected:
    void SetUp() override {
        ProgramWindow::SetUp();
        if (IsSkipped()) return;
        desktop.emplace();
        if (!desktop->ok()) GTEST_SKIP() << "needs Xvfb and openbox (scripts/setup.sh installs them)";
    }
    void TearDown() override {
        // The program ends before its display, and the display before the
        // run reaps every child of this process (Xvfb and openbox among them).
        if (run) {
            EXPECT_EQ(run->quit(), 0);
        }
        desktop.reset();
        run.reset();
    }
    // Starts the program on the managed display and waits for the manager to frame its window.
    ::Window start() {
        run.emplace(ProgramRun::Options{.probe = kAskAgainAndAgain, .unset = {"DISPLAY"}, .env = {"DISPLAY=" + desktop->name()}});
        ::Window w = 0;
        eventually([&] {
            w = desktop->client_of(run->pid());
            return w && desktop->viewable(w) && desktop->frame_extents(w).size() == 4;
        });
        return w;
    }

    std::optional<ManagedDisplay> desktop;
    std::optional<ProgramRun> run;
};

// Under a window manager the client area lies inside the frame: the inner
// position is where the page's area starts on the screen, the outer one the
// frame's corner, and both follow the window when it moves.
TEST_F(ManagedWindow, InnerPositionIsTheClientAreaAndOuterTheFrame) {
    ::Window w = start();
    ASSERT_TRUE(w) << run->stderr_text();
    auto extents = desktop->frame_extents(w);
    ASSERT_GT(extents[2], 0) << "openbox draws a title bar";

    for (auto [x, y] : {std::pair{0, 0}, std::pair{333, 222}}) {
        if (x || y) desktop->move(w, x, y);
        std::optional<std::pair<int, int>> origin, frame;
        Json last;
        EXPECT_TRUE(page_answers(*run, last, [&](const Json& a) {
            origin = desktop->client_origin(w);
            frame = desktop->frame_origin(w);
            return origin && frame && a["inner"] == point(*origin) && a["outer"] == point(*frame) &&
                   (!(x || y) || *frame != std::pair{0, 0});
        })) << "page: " << last.dump() << ", client area at " << (origin ? point(*origin).dump() : "?")
            << ", frame at " << (frame ? point(*frame).dump() : "?");
        EXPECT_NE(last["inner"], last["outer"]);
    }
}

// The manager keeps the window above, below or off the taskbar when a pager
// asks it to; the page reads what the manager holds, and sees it go again.
TEST_F(ManagedWindow, StatesSetByAPagerAreWhatThePageReads) {
    ::Window w = start();
    ASSERT_TRUE(w) << run->stderr_text();
    Json last;
    auto states = [](bool above, bool below, bool skip) {
        return [=](const Json& a) { return a["above"] == above && a["below"] == below && a["skip"] == skip; };
    };
    ASSERT_TRUE(page_answers(*run, last, states(false, false, false))) << last.dump();

    desktop->change_state(w, 1, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR");
    ASSERT_TRUE(eventually([&] { return desktop->has_state(w, "_NET_WM_STATE_ABOVE"); })) << "the manager kept it above";
    ASSERT_TRUE(desktop->has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(page_answers(*run, last, states(true, false, true))) << last.dump();

    desktop->change_state(w, 0, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR");
    desktop->change_state(w, 1, "_NET_WM_STATE_BELOW");
    ASSERT_TRUE(eventually([&] { return desktop->has_state(w, "_NET_WM_STATE_BELOW"); }));
    ASSERT_FALSE(desktop->has_state(w, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(page_answers(*run, last, states(false, true, false))) << last.dump();
}

// Closed to the tray and opened again, the window stands where the user left it.
TEST_F(ManagedWindow, ComesBackWhereItWasAfterTheTray) {
    ::Window w = start();
    ASSERT_TRUE(w) << run->stderr_text();
    ASSERT_TRUE(run->tray_registered());
    const auto placed = desktop->frame_origin(w);  // where the manager put it
    ASSERT_TRUE(placed);
    desktop->move(w, 302, 190);
    std::optional<std::pair<int, int>> before;
    ASSERT_TRUE(eventually([&] {
        before = desktop->frame_origin(w);
        return before && before != placed;
    })) << "the window did not move";
    Json last;
    ASSERT_TRUE(page_answers(*run, last, [&](const Json& a) { return a["outer"] == point(*before); }))
        << "the program did not hear of its new place " << point(*before).dump() << ": " << last.dump();

    for (int round = 0; round < 2; ++round) {
        desktop->request_close(w);
        ASSERT_TRUE(eventually([&] { return !desktop->viewable(w); })) << "round " << round;
        if (round == 0) {
            run->watcher().activate();
        } else {
            ASSERT_TRUE(run->watcher().click("Apri Velnor Drive"));
        }
        ASSERT_TRUE(eventually([&] { return desktop->viewable(w) && desktop->frame_extents(w).size() == 4; }))
            << "round " << round;
        std::optional<std::pair<int, int>> after;
        EXPECT_TRUE(eventually([&] {
            after = desktop->frame_origin(w);
            return after == before;
        }, std::chrono::seconds(5))) << "round " << round << ": was at " << point(*before).dump() << ", came back at "
                                     << (after ? point(*after).dump() : "?");
    }
}

TEST_F(ProgramWindow, OpensFromTheManifestWithThePageAndTheApplicationsIdentity) {
    ProgramRun run({.probe = R"js(
(async () => {
  const answers = {};
  for (const what of ['name', 'version', 'identifier']) answers[what] = await call('plugin:app|' + what);
  post({ loaded: location.href, width: innerWidth, height: innerHeight, answers });
})();
)js"});
    auto loaded = run.probe_with("loaded");
    ASSERT_TRUE(loaded) << run.stderr_text();
    EXPECT_EQ((*loaded)["loaded"], "velnor://localhost/index.html");
    EXPECT_EQ((*loaded)["width"], 1100);
    EXPECT_EQ((*loaded)["height"], 720);
    EXPECT_EQ((*loaded)["answers"], Json::parse(R"({"name": {"ok": "Velnor Drive"}, "version": {"ok": "0.2.2"},
                                                  "identifier": {"ok": "com.velnor.drive"}})"));

    XWindows x;
    ASSERT_TRUE(x.ok());
    WindowFacts window = x.facts(run.pid());
    ASSERT_TRUE(window.found);
    EXPECT_EQ(window.title, "Velnor Drive");
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 720);
    EXPECT_EQ(window.min_width, 800);
    EXPECT_EQ(window.min_height, 540);
    EXPECT_TRUE(window.viewable);

    EXPECT_EQ(run.quit(), 0);
}

TEST_F(ProgramWindow, CloseHidesTheWindowAndTheTrayBringsItBack) {
    ProgramRun run({.probe = "post({ loaded: true });"});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    XWindows x;
    ASSERT_TRUE(x.ok());

    for (int round = 0; round < 2; ++round) {
        x.request_close(run.pid());
        EXPECT_TRUE(eventually([&] { return !x.facts(run.pid()).viewable; })) << "round " << round;
        EXPECT_EQ(kill(run.pid(), 0), 0) << "the program ended on a close";
        run.watcher().activate();
        EXPECT_TRUE(eventually([&] { return x.facts(run.pid()).viewable; })) << "round " << round;
    }

    x.request_close(run.pid());
    ASSERT_TRUE(eventually([&] { return !x.facts(run.pid()).viewable; }));
    ASSERT_TRUE(run.watcher().click("Apri Velnor Drive"));
    EXPECT_TRUE(eventually([&] { return x.facts(run.pid()).viewable; }));

    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
