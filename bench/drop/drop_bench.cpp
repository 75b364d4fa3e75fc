// A large file dragged from another program onto the real program's window
// and uploaded by its page to the test service on 127.0.0.1:8787, the road a
// user takes. Measured: the longest stall of the program's main thread from
// the drop to the upload's success toast (a GLib timeout ticking every 5 ms on
// that thread, preloaded by velnor-stall-meter), and the peak resident memory
// (VmHWM) of the program and of each of its web processes.
// Goals: no stall over 50 ms; no process's peak memory over twice the file.
//   flock /tmp/velnor-8787.lock scripts/with-desktop.sh build/bench/drop/velnor-bench-drop [MiB]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velnor::bench::process_tree;
using velnor::bench::read_text;
using Clock = std::chrono::steady_clock;

// Signs in on the sign-in screen, then reports the file browser, every toast
// and the row of the uploaded file.
constexpr const char* kProbe = R"js(
const post = (m) => window.webkit.messageHandlers.velnorProbe.postMessage(m);
const type = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
let phase = 'boot';
const toasts = new Set();
setInterval(() => {
  const email = document.querySelector('.login input[type=email]');
  if (phase === 'boot' && email) {
    type(email, 'demo@velnor.test');
    type(document.querySelector('.login input[type=password]'), 'demo-password');
    phase = 'signing-in';
    setTimeout(() => document.querySelector('.login button[type=submit]').click(), 100);
  }
  if (phase !== 'ready' && document.querySelector('.app .table, .app .empty .ico')) {
    phase = 'ready';
    post({ ready: true });
  }
  const toast = document.querySelector('.toast');
  if (toast && !toasts.has(toast.textContent)) {
    toasts.add(toast.textContent);
    post({ toast: toast.textContent, at: performance.now() });
  }
  for (const row of document.querySelectorAll('tbody tr')) {
    const cells = [...row.querySelectorAll('td')].map((td) => td.textContent);
    if (cells[0] === 'big.bin' && phase === 'ready') {
      phase = 'listed';
      post({ row: cells.slice(0, 2) });
    }
  }
}, 20);
)js";


// Standard output into `out`, standard error into `out` with ".err" (both
// dropped when `out` is empty).
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& out = {}) {
    // The environment is copied because posix_spawnp takes mutable char* while `env` is const.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> copy = env;
    for (auto& e : copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = out.empty() ? "/dev/null" : out.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}



// Returns the value of `field:` in the process's status with leading blanks and tabs trimmed, such
// as "2048 kB" for VmHWM. Returns an empty string when no line starts with that field.
std::string status_field(pid_t pid, const std::string& field) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field + ":")) {
            auto value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return "";
}

// atol stops at the space, so "2048 kB" gives 2048.
long peak_kib(pid_t pid) { return std::atol(status_field(pid, "VmHWM").c_str()); }

// Runs this process's GTK loop until `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    // Each turn handles every pending GTK event before checking, so the drag source window can
    // answer while this function waits.
    while (Clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

// Runs a command to completion with this process's environment while pumping GTK. The xdotool drag
// starts on this process's own window, which must answer drag-data-get, so a blocking wait would
// hold the drag up. Returns true only for an exit status of 0.
bool run(std::vector<std::string> argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_t pid = spawn(std::move(argv), env);
    if (pid <= 0) return false;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) pump_until([] { return false; }, std::chrono::milliseconds(10));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool has_probe(const fs::path& out, const std::string& text) { return read_text(out).find(text) != std::string::npos; }

// Answers the drag with a single URI, the file's. It arrives as user data and is freed only after
// the window is destroyed.
void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    gchar* uris[] = {static_cast<gchar*>(user), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

// Sends SIGTERM, then waits for that process to exit.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

// Collects exited children until waitpid reports none left or ten seconds pass. As subreaper, this
// process's children include orphaned descendants.
void reap_all() {
    auto until = Clock::now() + std::chrono::seconds(10);
    int status;
    while (Clock::now() < until) {
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (waitpid(-1, &status, WNOHANG) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // gtk_init_check also needs a reachable display, because this process shows the drag source
    // window itself.
    if (!std::getenv("DISPLAY") || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "run inside scripts/with-desktop.sh, holding /tmp/velnor-8787.lock\n");
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The size in MiB comes from the first argument, with a minimum of 1, or is 100 by default.
    const long mib = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100;
    const std::size_t size = std::size_t(mib) * 1024 * 1024;
    const fs::path work = fs::temp_directory_path() / ("velnor-bench-drop-" + std::to_string(getpid()));
    fs::create_directories(work / "home/.local/share");
    fs::create_directories(work / "files");
    {
        std::ofstream file(work / "files/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < mib; ++i) {
            // The bytes vary with the block and the offset, so the file is neither empty nor one
            // repeated byte.
            for (std::size_t j = 0; j < block.size(); ++j) block[j] = char((i * 131 + j * 7) >> 2);
            file.write(block.data(), std::streamsize(block.size()));
        }
    }
    std::ofstream(work / "probe.js") << kProbe;

    std::vector<std::string> base;
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
    // The service gets the unfiltered environment, while the program below gets a filtered one.
    pid_t service = spawn({VELNOR_BINARY_DIR "/tools/velnor-test-service", "--port", "8787", "--empty"}, base, work / "service.out");

    std::vector<std::string> env;
    // HOME, XDG_*, VELNOR_* and LD_PRELOAD are replaced, so the program sees only the scratch
    // home, the probe script and the stall meter.
    for (const auto& var : base)
        if (!var.starts_with("HOME=") && !var.starts_with("XDG_") && !var.starts_with("VELNOR_") && !var.starts_with("LD_PRELOAD="))
            env.push_back(var);
    env.push_back("HOME=" + (work / "home").string());
    env.push_back("XDG_DATA_HOME=" + (work / "home/.local/share").string());
    env.push_back("VELNOR_TEST_PROBE=" + (work / "probe.js").string());
    env.push_back("VELNOR_STALL_LOG=" + (work / "stalls.log").string());
    env.push_back("LD_PRELOAD=" VELNOR_STALL_METER);
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    const fs::path out = work / "program.out";
    pid_t program = spawn({VELNOR_BINARY_DIR "/velnor-drive"}, env, out);

    // Stays 1 unless every check below passes. Each failure breaks out of the do-while, so the
    // cleanup after it still runs.
    int result = 1;
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "%s\n--- program stdout ---\n%s\n--- program stderr ---\n%s\n--- service stderr ---\n%s\n", why,
                     read_text(out).c_str(), read_text(out.string() + ".err").c_str(),
                     read_text(work / "service.out.err").c_str());
    };
    do {
        // Allows up to 40 s for sign-in and the first listing, which the probe reports as ready.
        if (!pump_until([&] { return has_probe(out, "\"ready\""); }, std::chrono::seconds(40))) {
            fail("the file browser did not open (is the test service free on 8787?)");
            break;
        }
        std::string pid_text = std::to_string(program);
        // Moves the program's window to (700, 300), so the drop point (1300, 650) falls 600 px
        // right of and 350 px below its corner.
        run({"sh", "-c", "xdotool windowmove $(xdotool search --sync --onlyvisible --pid " + pid_text + " | head -n1) 700 300"});

        gchar* uri = g_filename_to_uri((work / "files/big.bin").c_str(), nullptr, nullptr);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* handle = gtk_event_box_new();
        gtk_widget_set_size_request(handle, 120, 120);
        gtk_container_add(GTK_CONTAINER(window), handle);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uri), uri);
        // The source window at (0, 900) puts the 120 × 120 handle under the press at (60, 960), 60
        // px into it on both axes.
        gtk_window_move(GTK_WINDOW(window), 0, 900);
        gtk_widget_show_all(window);
        pump_until([&] { return gtk_widget_get_mapped(handle); }, std::chrono::seconds(5));
        // An idle stretch first: what the machine's load alone costs the main thread.
        const gint64 idle_from = g_get_monotonic_time();
        // The stalls of this stretch, read from the log later, are reported separately and never
        // judged against the goal.
        pump_until([] { return false; }, std::chrono::seconds(3));

        std::map<pid_t, long> before_kib;
        // Peaks before the drop are recorded, so what the drop added can be told apart from
        // start-up.
        for (pid_t p : process_tree(program)) before_kib[p] = peak_kib(p);
        const gint64 dropped_at = g_get_monotonic_time();
        std::vector<std::string> drag = {"xdotool", "mousemove", "60", "960", "mousedown", "1"};
        // Sixteen steps of +80 px and −20 px, 30 ms apart, carry the press from (60, 960) to
        // (1340, 640) in about 0.5 s. Then comes the final move to the drop point and the release.
        for (int step = 1; step <= 16; ++step)
            for (auto s : {std::string("mousemove"), std::to_string(60 + step * 80), std::to_string(960 - step * 20),
                           std::string("sleep"), std::string("0.03")})
                drag.push_back(s);
        for (auto s : {"mousemove", "1300", "650", "sleep", "0.2", "mouseup", "1"}) drag.push_back(s);
        bool dragged = run(drag);
        // The drop counts as uploaded when the page's success toast for big.bin appears, within
        // 120 s.
        bool uploaded = dragged && pump_until([&] { return has_probe(out, "Caricato: big.bin"); }, std::chrono::seconds(120));
        // Taken after pump_until returns, so this time may lag the toast by up to one poll.
        const gint64 toasted_at = g_get_monotonic_time();
        bool listed = uploaded && pump_until([&] { return has_probe(out, "\"row\""); }, std::chrono::seconds(30));
        // The listing shows the size the service stored: all of the file arrived, not an empty part.
        const std::string row = "\"row\":[\"big.bin\",\"" + std::to_string(mib) + " MB\"]";
        const bool whole = listed && has_probe(out, row);
        // The drag source is torn down before the URI it hands out is freed.
        gtk_widget_destroy(window);
        g_free(uri);
        if (!uploaded) {
            fail(has_probe(out, "Upload fallito") ? "the upload failed" : "the drop or the upload did not finish");
            std::fprintf(stderr, "--- probes ---\n%s\n", read_text(out).c_str());
            break;
        }

        long worst_us = 0, stalls = 0, idle_worst_us = 0;
        std::string when;
        std::istringstream log(read_text(work / "stalls.log"));
        for (long long at, gap; log >> at >> gap;) {
            // Idle noise: stalls that lie wholly between the start of the idle stretch and the
            // drop.
            if (at - gap >= idle_from && at < dropped_at) idle_worst_us = std::max<long>(idle_worst_us, long(gap));
            // Kept: stalls that end after the drop and start before the toast, so a stall spanning
            // either edge still counts.
            if (at < dropped_at || at - gap > toasted_at) continue;
            worst_us = std::max<long>(worst_us, long(gap));
            if (gap <= 50000) continue;
            ++stalls;
            // Each stall is listed as its start in ms after the drop stamp, plus its length. An 80
            // ms stall ending 2,300 ms in reads " 2220+80".
            when += " " + std::to_string((at - gap - dropped_at) / 1000) + "+" + std::to_string(gap / 1000);
        }
        std::printf("file: %ld MiB; drop to success toast: %.2f s; listed with its whole size: %s\n", mib,
                    double(toasted_at - dropped_at) / 1e6, whole ? "yes" : "no");
        std::printf("main thread: longest stall %.1f ms, %ld stalls over 50 ms (goal: none)%s%s\n", worst_us / 1000.0,
                    stalls, stalls ? "; at ms after the start of the drag + ms:" : "", when.c_str());
        std::printf("main thread idle, 3 s before the drag: longest stall %.1f ms (the machine's own noise)\n",
                    idle_worst_us / 1000.0);
        // Peaks since each process started (start-up included) and what the drop added to them.
        long worst_peak = 0;
        // Peaks are read again after the upload. A web process started during the drop has no
        // earlier reading, so its whole peak shows as added.
        for (pid_t p : process_tree(program)) {
            long peak = peak_kib(p);
            worst_peak = std::max(worst_peak, peak);
            std::printf("peak memory %-16s %7.1f MB, %+.1f MB over its peak before the drop\n", status_field(p, "Name").c_str(),
                        peak / 1024.0, (peak - before_kib[p]) / 1024.0);
        }
        // Twice the file in MB: 100 MiB gives 200.
        const double limit_mb = 2.0 * double(size) / (1024 * 1024);
        std::printf("goal: every process's peak under %.0f MB (twice the file)\n", limit_mb);
        // A pass needs the whole size listed, no stall over 50 ms and every peak under the limit.
        result = whole && stalls == 0 && worst_peak / 1024.0 < limit_mb ? 0 : 1;
    } while (false);

    // Stops the program, then the service, then every leftover descendant, before the scratch
    // directory is removed.
    stop(program);
    stop(service);
    reap_all();
    fs::remove_all(work);
    return result;
}
