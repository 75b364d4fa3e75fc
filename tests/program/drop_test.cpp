// Files dragged from another program onto the window reach the page as an
// ordinary drop whose dataTransfer carries them. The other program is this
// test: a GTK window offering file URIs, dragged by XTest through xdotool.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// The listeners are registered in the capture phase on the document. Calling preventDefault on
// dragenter and dragover is what lets the document accept the drop. Each drag type is reported
// once, with the dataTransfer types seen at that moment. `held` calls Blob's own size getter,
// bypassing File's. Since File inherits that getter, the two sizes differ only if the object's
// stored bytes are not its reported size.
constexpr const char* kRecordDrops = R"js(
const seen = [];
for (const type of ['dragenter', 'dragover', 'dragleave']) {
  document.addEventListener(type, (e) => {
    e.preventDefault();
    if (!seen.includes(type)) { seen.push(type); post({ seen: type, types: [...e.dataTransfer.types] }); }
  }, true);
}
document.addEventListener('drop', async (e) => {
  e.preventDefault();
  const files = [];
  // held: the bytes the File object itself carries across the bridge.
  const held = (f) => Object.getOwnPropertyDescriptor(Blob.prototype, 'size').get.call(f);
  for (const f of e.dataTransfer.files) files.push({ name: f.name, type: f.type, size: f.size, held: held(f), text: await f.text() });
  post({ drop: files, target: e.target.tagName, x: e.clientX, y: e.clientY, cancelable: e.cancelable });
}, true);
// Once the tray's "Carica file…" reaches the page: does each path of ASK exist?
{
  const page = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    page(e);
    if (e.event !== 'tray:upload') return;
    const exists = [];
    for (const path of ASK) exists.push(await call('plugin:fs|exists', { path }));
    post({ exists });
  };
}
post({ loaded: true });
)js";

// The strings must outlive the drag, because give_uris hands GTK pointers into them.
struct DragSource {
    std::vector<std::string> uris;
};

// This builds the NULL-terminated array of char pointers that gtk_selection_data_set_uris expects.
// The array itself lives only for this call.
void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* source = static_cast<DragSource*>(user);
    std::vector<gchar*> list;
    for (auto& u : source->uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

// Runs the GTK loop of this process until `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
    // This process is the drag source, so its GTK loop must run for it to answer drag-data-get.
    // The loop drains pending events, tests `done`, then sleeps 5 ms. `done` is tested once more
    // after the deadline.
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(ProgramDrop, FilesFromAnotherProgramArriveAsAnOrdinaryDrop) {
    // gtk_init_check is needed because this test opens a GTK window of its own.
    if (!have_display() || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    TempDir files;
    // "hello from the file manager" is 27 bytes and "%PDF-1.4 fake" is 13, the sizes expected at
    // the drop. The è checks a non-ASCII name end to end.
    std::ofstream(files.path() / "notes.txt") << "hello from the file manager";
    std::ofstream(files.path() / "report è.pdf") << "%PDF-1.4 fake";
    fs::create_directory(files.path() / "a folder");
    // Reading a pipe would wait for a writer that never comes.
    ASSERT_EQ(mkfifo((files.path() / "a pipe").c_str(), 0600), 0);

    // The third path is never dropped, so fs must refuse it as outside the file scope.
    const Json ask = {(files.path() / "notes.txt").string(), (files.path() / "report è.pdf").string(),
                      (files.path() / "never dropped.txt").string()};
    ProgramRun run({.probe = "const ASK = " + ask.dump() + ";\n" + kRecordDrops});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();

    DragSource source;
    for (const char* name : {"notes.txt", "report è.pdf", "a folder", "a pipe"}) {
        // g_filename_to_uri percent-escapes the spaces and the è in the names.
        gchar* uri = g_filename_to_uri((files.path() / name).c_str(), nullptr, nullptr);
        source.uris.emplace_back(uri);
        g_free(uri);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* handle = gtk_event_box_new();
    gtk_widget_set_size_request(handle, 120, 120);
    gtk_container_add(GTK_CONTAINER(window), handle);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The drag starts with button 1 held on the 120 × 120 box, and offers a copy of a
    // text/uri-list.
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uris), &source);
    // Other tests' windows stand at the top left; this drag keeps clear of them.
    XWindows x;
    x.move_to_top(run.pid(), 800, 340);
    // The source window sits at (0, 900), so the press at (60, 960) lands inside its box.
    gtk_window_move(GTK_WINDOW(window), 0, 900);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(handle); }));
    pump_until([] { return false; }, std::chrono::milliseconds(200));

    // Press on the source, travel over the program's window in steps, release there.
    std::vector<std::string> steps = {"xdotool", "mousemove", "60", "960", "mousedown", "1"};
    for (int step = 1; step <= 16; ++step) {
        for (auto s : {std::string("mousemove"), std::to_string(60 + step * 110), std::to_string(960 + step * 2),
                       std::string("sleep"), std::string("0.03")})
            steps.push_back(s);
    }
    for (auto s : {"sleep", "0.2", "mousemove", "1800", "1000", "sleep", "0.2", "mouseup", "1"}) steps.push_back(s);
    std::vector<std::string> env;
    // xdotool gets this process's environment, so it reaches the same display.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t mover = spawn(steps, env, -1, -1);
    ASSERT_GT(mover, 0);
    std::optional<int> moved;
    // The wait does not block: the drag needs this process's GTK loop to keep running until
    // xdotool exits.
    pump_until([&] {
        int status;
        if (waitpid(mover, &status, WNOHANG) == mover) moved = WEXITSTATUS(status);
        return moved.has_value();
    });
    ASSERT_EQ(moved, 0);

    std::optional<Json> drop;
    pump_until([&] {
        for (auto& p : run.probes())
            if (p.contains("drop")) drop = p;
        return drop.has_value();
    });
    // The source window is destroyed only after the drop arrives, because the page reads the data
    // while the drag is still being served.
    gtk_widget_destroy(window);
    ASSERT_TRUE(drop) << "probes: " << Json(run.probes()).dump();

    // The files' bytes stay on disk until the page reads them (through fs).
    const Json expected = Json::parse(R"([
        {"name": "notes.txt", "type": "text/plain", "size": 27, "held": 0, "text": "hello from the file manager"},
        {"name": "report è.pdf", "type": "application/pdf", "size": 13, "held": 0, "text": "%PDF-1.4 fake"}])");
    EXPECT_EQ((*drop)["drop"], expected);
    // The release at (1800, 1000) lands on a program window placed at (800, 340), which gives
    // client coordinates 1800−800 = 1000 and 1000−340 = 660.
    EXPECT_EQ((*drop)["x"], 1000);
    EXPECT_EQ((*drop)["y"], 660);
    EXPECT_EQ((*drop)["cancelable"], true);

    // Every reported drag event must already list "Files" among its types, not only the drop.
    bool entered = false, hovered = false;
    for (auto& p : run.probes()) {
        if (!p.contains("seen")) continue;
        entered |= p["seen"] == "dragenter";
        hovered |= p["seen"] == "dragover";
        EXPECT_NE(std::find(p["types"].begin(), p["types"].end(), "Files"), p["types"].end()) << p;
    }
    EXPECT_TRUE(entered);
    EXPECT_TRUE(hovered);

    // A dropped file removed since is still the page's to ask about: it no longer exists.
    fs::remove(files.path() / "notes.txt");
    ASSERT_TRUE(run.tray_registered());
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    auto exists = run.probe_with("exists");
    ASSERT_TRUE(exists) << run.stderr_text();
    EXPECT_EQ((*exists)["exists"][0], Json({{"ok", false}}));
    EXPECT_EQ((*exists)["exists"][1], Json({{"ok", true}}));
    EXPECT_EQ((*exists)["exists"][2], Json({{"err", "path not allowed on the configured scope: " + ask[2].get<std::string>()}}));
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
