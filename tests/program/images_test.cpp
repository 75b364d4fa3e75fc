// The image area of the real program against hostile files: decoder bombs
// (a small file declaring a huge picture, an SVG that takes minutes), random
// bytes, images kept by the thousand pixels, and files read by path only
// within the file scope. The program's memory is read from /proc, its
// answers from the page.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// --- Files made here ---------------------------------------------------------

uint32_t crc32_of(std::string_view bytes) {
    // This is the bitwise CRC-32 that PNG chunks carry: start with all ones and invert at the end.
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the constant is
    // XORed in without a branch.
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The whole input is handed over with INPUT_AT_END at level 9. Output is taken through a 1 MiB
// buffer until the converter reports FINISHED or ERROR. No GError is requested.
std::string zlib_of(const std::string& raw) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
    std::string out;
    std::vector<char> buffer(1 << 20);
    size_t at = 0;
    for (;;) {
        gsize read = 0, written = 0;
        GConverterResult r = g_converter_convert(G_CONVERTER(compressor), raw.data() + at, raw.size() - at, buffer.data(),
                                                 buffer.size(), G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
        at += read;
        out.append(buffer.data(), written);
        if (r == G_CONVERTER_FINISHED || r == G_CONVERTER_ERROR) break;
    }
    g_object_unref(compressor);
    return out;
}

// Writes `v` as four big-endian bytes. For example, 1024 = 0x400 gives 00 00 04 00.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The length field counts only the data. The CRC covers the type and the data, so IEND gets length
// 0 and the CRC of "IEND" alone.
std::string png_chunk(const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32_of(type + data));
}

// A PNG of one colour: `color_type` 0 is grey at `depth` bits, 6 is RGBA.
std::string png(uint32_t width, uint32_t height, int color_type, int depth, std::string_view pixel = {}) {
    // The row size follows the colour type. A 1-bit grey row of width 16384 takes (16384+7)/8 =
    // 2048 bytes. An RGBA row of width 1024 takes 4096 bytes. Each row also starts with a zero
    // filter byte.
    const size_t row_bytes = color_type == 6 ? size_t(width) * 4 : (size_t(width) * depth + 7) / 8;
    std::string row(1 + row_bytes, '\0');
    // `pixel` must hold four bytes and is used only for RGBA. Grey rows stay all zero, which makes
    // the bomb's roughly 33 MB of raw rows compress to a small file.
    if (color_type == 6)
        for (size_t x = 0; x < width; ++x) row.replace(1 + x * 4, 4, pixel);
    std::string raw;
    raw.reserve(row.size() * height);
    for (uint32_t y = 0; y < height; ++y) raw += row;
    // After width, height, depth and colour type come the compression, filter and interlace bytes,
    // all zero.
    std::string header = be32(width) + be32(height) + char(depth) + char(color_type) + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", zlib_of(raw)) +
           png_chunk("IEND", "");
}

std::string base64_of(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// --- The program's memory ------------------------------------------------------

// The program's child processes (its decoders among them; its web processes).
std::vector<std::string> children_of(pid_t pid) {
    // This reads the children file of every thread under /proc/<pid>/task, then each child's
    // cmdline with NULs turned into spaces. A missing directory is caught through `ec` and yields
    // an empty list.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream ids(read_text(task.path() / "children"));
        for (std::string id; ids >> id;) {
            std::string line = read_text("/proc/" + id + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            out.push_back(line);
        }
    }
    return out;
}

// A decoder is recognised by "decode-image" anywhere in a child's command line.
bool decoder_running(pid_t pid) {
    for (const auto& line : children_of(pid))
        if (line.find("decode-image") != std::string::npos) return true;
    return false;
}

// Every test in this fixture needs a desktop session. Without a display the test is skipped.
class ProgramImages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// Each case runs when the tray's "Carica file…" tells the page, so that the
// test measures the program around that case alone. Beside each file the page
// asks for the application's name: a main thread busy decoding would answer
// it only after the file.
constexpr const char* kBombs = R"js(
const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const text = (s) => new TextEncoder().encode(s);
const random = (n) => {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(a.subarray(i, Math.min(n, i + 65536)));
  return a;
};
const joined = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const blurred = () => {
  let layers = '';
  for (let i = 0; i < 400; i++)
    layers += `<rect x="${i % 400}" y="${(i * 7) % 400}" width="600" height="600" fill="#${((i * 2654435761) & 0xffffff).toString(16).padStart(6, '0')}" filter="url(#b)"/>`;
  return '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024"><defs><filter id="b">' +
    '<feGaussianBlur stdDeviation="40"/></filter></defs>' + layers + '</svg>';
};
const CASES = {
  'png 16384²': () => bytesOf(PNG_BOMB),
  // 35 bytes: a screen and an image of 20000 × 20000, a one-pixel LZW stream.
  'gif 20000²': () => Uint8Array.from([71, 73, 70, 56, 57, 97, 32, 78, 32, 78, 128, 0, 0, 0, 0, 0, 255, 255, 255, 44,
    0, 0, 0, 0, 32, 78, 32, 78, 0, 2, 2, 68, 1, 0, 59]),
  'svg 12000²': () => text('<svg xmlns="http://www.w3.org/2000/svg" width="12000" height="12000"><rect width="1" height="1"/></svg>'),
  'pnm 30000²': () => joined(text('P6\n30000 30000\n255\n'), new Uint8Array(4096)),
  'svg holding a png 16384²': () => text('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" ' +
    `width="64" height="64"><image width="64" height="64" xlink:href="data:image/png;base64,${PNG_BOMB}"/></svg>`),
  'svg of 400 blurred layers': () => text(blurred()),
  'random 4 MiB': () => random(4 << 20),
  'random 10 MiB': () => random(10 << 20),
};
const order = Object.keys(CASES);
let next = 0;
const page = window.__velnorEvent;
window.__velnorEvent = async (e) => {
  page(e);
  if (e.event !== 'tray:upload' || next >= order.length) return;
  const name = order[next++];
  const bytes = [...CASES[name]()];
  const answered = [];
  const image = call('plugin:image|from_bytes', { bytes }).then((a) => { answered.push('image'); return a; });
  const app = call('plugin:app|name').then((a) => { answered.push('name'); return a; });
  post({ done: name, image: await image, app: await app, answered });
};
post({ loaded: true, cases: order });
)js";

// The PNG bomb is a 1-bit grey image of 16384 × 16384 whose rows are all zero, so it compresses to
// a small file.
TEST_F(ProgramImages, DecoderBombsAreRefusedWhileTheProgramAnswersAndStaysSmall) {
    const std::string bomb = png(16384, 16384, 0, 1);
    ASSERT_LT(bomb.size(), 100'000u);
    // Base64 holds no quote characters, so the text can sit inside a single-quoted JS literal.
    ProgramRun run({.probe = "const PNG_BOMB = '" + base64_of(bomb) + "';\n" + kBombs});
    auto loaded = run.probe_with("loaded");
    ASSERT_TRUE(loaded) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());

    struct Case {
        std::string name;
        std::string error;  // part of the error answer; empty when any answer will do
        long bound_mb;      // growth of the program's peak memory over its size before
        // Seconds of decoding: the name asked after the file must come back first.
        bool slow = false;
    };
    // The page's bytes travel as a JSON array of numbers, about 3.6 bytes of
    // text each: the text, not the decoder, is most of the bound of the two
    // large cases.
    const std::vector<Case> cases = {
        {"png 16384²", "width and height must be 1 to 1024", 60},
        {"gif 20000²", "width and height must be 1 to 1024", 60},
        {"svg 12000²", "width and height must be 1 to 1024", 60},
        {"pnm 30000²", "width and height must be 1 to 1024", 60},
        {"svg holding a png 16384²", "", 60},
        {"svg of 400 blurred layers", "it takes longer than 5 s", 60, true},
        {"random 4 MiB", "cannot decode the image", 200},
        {"random 10 MiB", "its data must be at most 8 MiB", 260},
    };
    // The page runs its cases in the order of Object.keys(CASES). Each name must match the table
    // here at the same index.
    ASSERT_EQ((*loaded)["cases"].size(), cases.size());
    const pid_t pid = run.pid();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ((*loaded)["cases"][i], c.name);
        // The deadline is 30 s for each case, scaled by kSanitizerFactor like the memory bounds.
        const MeasuredCase m = measure_case(run, c.name, std::chrono::seconds(30 * kSanitizerFactor));
        ASSERT_TRUE(m.done) << "no answer; peak +" << m.peak_growth_mb << " MB";
        EXPECT_LE(m.peak_growth_mb, c.bound_mb * kSanitizerFactor);
        EXPECT_LT(m.longest, kMainThreadBound) << "the main thread kept the host waiting this long";
        const Json& done = *m.done;
        const Json& image = done["image"];
        // An empty `error` is for the SVG that embeds the bomb. It only has to be answered one way
        // or the other within the bounds.
        if (!c.error.empty()) {
            ASSERT_TRUE(image.contains("err")) << image.dump().substr(0, 300);
            EXPECT_NE(image["err"].get<std::string>().find(c.error), std::string::npos) << image["err"];
        } else {
            EXPECT_TRUE(image.contains("err") || image.contains("ok")) << image.dump().substr(0, 300);
        }
        EXPECT_EQ(done["app"], Json({{"ok", "Velnor Drive"}}));
        // For the slow SVG, the name asked after the file must come back first. Had the main
        // thread been decoding, the order would be reversed.
        if (c.slow) EXPECT_EQ(done["answered"], Json({"name", "image"}));
        // A decoder past its time has been ended, not left running.
        EXPECT_FALSE(decoder_running(pid));
    }
    EXPECT_EQ(run.quit(), 0);
}

// Twenty images of 1024 × 1024 from a 4 KB file hold their pixels as bytes:
// about 4 MiB each.
TEST_F(ProgramImages, KeptImagesCostTheirPixelsAndNoMore) {
    // The image is a single RGBA colour at 1024 × 1024, whose zlib stream stays under 8 KB even
    // though its pixels take 4 MiB.
    const std::string file = png(1024, 1024, 6, 8, "\x20\x40\x80\xff");
    ASSERT_LT(file.size(), 8192u);
    ProgramRun run({.probe = "const PNG_1024 = '" + base64_of(file) + "';\n" + R"js(
const page = window.__velnorEvent;
window.__velnorEvent = async (e) => {
  page(e);
  if (e.event !== 'tray:upload') return;
  const bytes = [...Uint8Array.from(atob(PNG_1024), (c) => c.charCodeAt(0))];
  const rids = [];
  for (let i = 0; i < 20; i++) rids.push((await call('plugin:image|from_bytes', { bytes })).ok);
  const small = await call('plugin:image|new', { width: 1, height: 2, rgba: [1, 2, 3, 4, 5, 6, 7, 8] });
  post({ kept: rids, size: await call('plugin:image|size', { rid: rids[19] }),
         pixels: await call('plugin:image|rgba', { rid: small.ok }) });
};
post({ loaded: true });
)js"});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    // The baseline is taken once the page has loaded but before the click that creates the twenty
    // images.
    const long before_kb = status_kb(run.pid(), "VmRSS:");
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    auto kept = run.probe_with("kept", std::chrono::seconds(60));
    ASSERT_TRUE(kept) << run.stderr_text();
    for (const auto& rid : (*kept)["kept"]) EXPECT_TRUE(rid.is_number_unsigned()) << (*kept)["kept"];
    EXPECT_EQ((*kept)["size"], Json({{"ok", {{"width", 1024}, {"height", 1024}}}}));
    // A 1 × 2 image built from eight raw bytes must return exactly those bytes.
    EXPECT_EQ((*kept)["pixels"], Json({{"ok", {1, 2, 3, 4, 5, 6, 7, 8}}}));
    const long grown_mb = (status_kb(run.pid(), "VmRSS:") - before_kb) / 1024;
    // Twenty images at 1024·1024·4 bytes = 4 MiB each make 80 MB, plus 60 MB of slack.
    EXPECT_LE(grown_mb, (20 * 4 + 60) * kSanitizerFactor) << "20 images of 4 MiB each";
    EXPECT_EQ(run.quit(), 0);
}

// A page that sends hundreds of files at once gets an answer for each (an
// image, or a refusal while too much waits) and the program keeps answering.
TEST_F(ProgramImages, AFloodOfFilesIsAnsweredWithoutHoldingTheProgram) {
    const std::string file = png(64, 64, 6, 8, "\x01\x02\x03\x04");
    // There are 300 calls. Odd indexes send the 64 × 64 PNG and even ones send an empty byte list,
    // which can only be refused. Each error is grouped by its text before ": ", tagged busy if it
    // says "more than", late if it says "longer", and refused otherwise.
    ProgramRun run({.probe = "const PNG_64 = '" + base64_of(file) + "';\n" + R"js(
(async () => {
  const bytes = [...Uint8Array.from(atob(PNG_64), (c) => c.charCodeAt(0))];
  const calls = [];
  for (let i = 0; i < 300; i++) calls.push(call('plugin:image|from_bytes', { bytes: i % 2 ? bytes : [] }));
  const name = await call('plugin:app|name');
  const answers = await Promise.all(calls);
  const kinds = {};
  for (const a of answers) {
    const kind = 'ok' in a ? 'image' : a.err.replace(/: .*/, '') + ': ' + (a.err.includes('more than') ? 'busy'
      : a.err.includes('longer') ? 'late' : 'refused');
    kinds[kind] = (kinds[kind] || 0) + 1;
  }
  post({ flood: kinds, name, after: await call('plugin:app|name') });
})();
)js"});
    auto flood = run.probe_with("flood", std::chrono::seconds(60));
    ASSERT_TRUE(flood) << run.stderr_text();
    EXPECT_EQ((*flood)["name"], Json({{"ok", "Velnor Drive"}}));
    EXPECT_EQ((*flood)["after"], Json({{"ok", "Velnor Drive"}}));
    int total = 0;
    for (const auto& [kind, count] : (*flood)["flood"].items()) {
        total += count.get<int>();
        EXPECT_TRUE(kind == "image" || kind == "cannot decode the image: busy" || kind == "cannot decode the image: late" ||
                    kind == "cannot decode the image: refused")
            << kind;
    }
    // Every one of the 300 calls must have been answered, whichever way.
    EXPECT_EQ(total, 300);
    EXPECT_GT((*flood)["flood"].value("image", 0), 0);
    // Once the flood is answered, no decoder child may remain.
    EXPECT_TRUE(eventually([&] { return !decoder_running(run.pid()); }));
    EXPECT_EQ(run.quit(), 0);
}

// --- Files by path ---------------------------------------------------------------

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    // The user data is the vector of URIs itself. It must outlive the drag, because the list holds
    // pointers into its strings.
    auto* uris = static_cast<std::vector<std::string>*>(user);
    std::vector<gchar*> list;
    for (auto& u : *uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

// The GTK loop of this process must keep running for it to serve the drag. The loop drains pending
// events, tests `done`, then sleeps 5 ms.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Drags `files` from a window of this test onto the program's, as a file
// manager would; the drop admits them to the program's file scope.
void drop_files(ProgramRun& run, const std::vector<fs::path>& files) {
    // The drag follows the same path as in the drop test: a press on the 120 × 120 box at (60,
    // 960), sixteen steps, then release at (1800, 1000) over the program window placed at (800,
    // 340). The source window stays alive until the page reports "dropped", because the page's
    // handler reads the files while the drop is served.
    std::vector<std::string> uris;
    for (const auto& f : files) {
        gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
        uris.emplace_back(uri);
        g_free(uri);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* handle = gtk_event_box_new();
    gtk_widget_set_size_request(handle, 120, 120);
    gtk_container_add(GTK_CONTAINER(window), handle);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uris), &uris);
    XWindows x;
    x.move_to_top(run.pid(), 800, 340);
    gtk_window_move(GTK_WINDOW(window), 0, 900);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(handle); }));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    std::vector<std::string> steps = {"xdotool", "mousemove", "60", "960", "mousedown", "1"};
    for (int step = 1; step <= 16; ++step)
        for (auto s : {std::string("mousemove"), std::to_string(60 + step * 110), std::to_string(960 + step * 2),
                       std::string("sleep"), std::string("0.03")})
            steps.push_back(s);
    for (auto s : {"sleep", "0.2", "mousemove", "1800", "1000", "sleep", "0.2", "mouseup", "1"}) steps.push_back(s);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t mover = spawn(steps, env, -1, -1);
    ASSERT_GT(mover, 0) << "xdotool is missing (scripts/setup.sh installs it)";
    std::optional<int> moved;
    pump_until([&] {
        int status;
        if (waitpid(mover, &status, WNOHANG) == mover) moved = WEXITSTATUS(status);
        return moved.has_value();
    });
    pump_until([&] { return run.probe_with("dropped", std::chrono::milliseconds(1)).has_value(); });
    gtk_widget_destroy(window);
    // A short pump lets GTK process the window's destruction before the helper returns.
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    // The exit status is checked last, so the window is destroyed even when xdotool failed.
    ASSERT_EQ(moved, 0);
}

// Only the icon, the bomb and the large file are dropped. The other names try ways into or around
// the file scope: a URI, a symlink from another folder, an undropped file, the folder itself and a
// relative path.
TEST_F(ProgramImages, AFileByPathIsDecodedWithinTheFileScopeOnly) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    TempDir files;
    const fs::path icon = files.path() / "icon è.png", bomb = files.path() / "bomb.png",
                   large = files.path() / "large.png", other = files.path() / "other.png";
    std::ofstream(icon, std::ios::binary) << png(2, 3, 6, 8, "\x01\x02\x03\x04");
    std::ofstream(other, std::ios::binary) << png(2, 3, 6, 8, "\x01\x02\x03\x04");
    std::ofstream(bomb, std::ios::binary) << png(16384, 16384, 0, 1);
    // The file is a valid 2 × 3 PNG followed by 9 << 20 = 9 MiB of zeros, over the 8 MiB data
    // limit.
    std::ofstream(large, std::ios::binary) << png(2, 3, 6, 8, "\x01\x02\x03\x04") << std::string(9 << 20, '\0');
    fs::create_directory(files.path() / "elsewhere");
    // The link lives in a folder that is never dropped but points at the dropped icon. It is
    // expected to be accepted like the icon itself.
    fs::create_symlink(icon, files.path() / "elsewhere" / "link.png");
    gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
    const std::string icon_uri = uri;
    g_free(uri);

    const Json paths = {
        {"dropped", icon.string()},
        {"dropped by uri", icon_uri},
        {"dropped by a link", (files.path() / "elsewhere" / "link.png").string()},
        {"dropped bomb", bomb.string()},
        {"dropped large", large.string()},
        {"not dropped", other.string()},
        {"the folder", files.path().string()},
        {"relative", "icon.png"},
    };
    // For each path the page asks image|from_path and fs|read_file. It asks for the size only when
    // the image was made, so each answer shows whether both share one scope.
    ProgramRun run({.probe = "const PATHS = " + paths.dump() + ";\n" + R"js(
document.addEventListener('drop', async (e) => {
  e.preventDefault();
  const answers = {};
  for (const [name, path] of Object.entries(PATHS)) {
    const image = await call('plugin:image|from_path', { path });
    const read = await call('plugin:fs|read_file', { path });
    answers[name] = { image, size: 'ok' in image ? await call('plugin:image|size', { rid: image.ok }) : null,
                      read: 'ok' in read ? 'ok' : read.err };
  }
  post({ dropped: answers });
}, true);
post({ loaded: true });
)js"});
    ASSERT_TRUE(run.probe_with("loaded")) << run.stderr_text();
    drop_files(run, {icon, bomb, large});
    auto dropped = run.probe_with("dropped");
    ASSERT_TRUE(dropped) << run.stderr_text();
    const Json& answers = (*dropped)["dropped"];

    const Json two_by_three = {{"ok", {{"width", 2}, {"height", 3}}}};
    for (const char* name : {"dropped", "dropped by uri", "dropped by a link"}) {
        EXPECT_EQ(answers[name]["size"], two_by_three) << name << ": " << answers[name];
        EXPECT_EQ(answers[name]["read"], "ok") << name;
    }
    // The bomb lies inside the scope, so it gets past the path check and is then refused for its
    // declared size.
    EXPECT_EQ(answers["dropped bomb"]["image"],
              Json({{"err", "cannot decode the image: width and height must be 1 to 1024"}}));
    EXPECT_EQ(answers["dropped large"]["image"], Json({{"err", "cannot decode the image: its data must be at most 8 MiB"}}));
    // Refused as fs refuses it, with the same text.
    for (const char* name : {"not dropped", "the folder"}) {
        const std::string refusal = "path not allowed on the configured scope: " + paths[name].get<std::string>();
        EXPECT_EQ(answers[name]["image"], Json({{"err", refusal}})) << name;
        EXPECT_EQ(answers[name]["read"], refusal) << name;
    }
    // A relative path is refused before any scope check, with its own text.
    EXPECT_EQ(answers["relative"]["image"], Json({{"err", "path must be absolute: icon.png"}}));
    EXPECT_EQ(answers["relative"]["read"], "path must be absolute: icon.png");
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
