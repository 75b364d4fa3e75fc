// Start-up and memory at rest of the real program, as ratios against a floor
// program measured in the same run (bench/startup/floor.cpp: one window, one
// scheme, a small page from memory). The two run alternately, each in a fresh
// profile, so that the machine's load falls on both alike.
//
// Two end points from exec: the page's load event, and the first drawn screen
// (the sign-in form, or the file list with a stored session: the element is
// in the document and two animation frames have passed since). Memory at rest:
// PSS summed over the program and its web processes, and the same counted as
// if the run were alone on the machine (distinct physical pages, read from
// /proc/PID/pagemap; needs root, else that column is left out).
// Goals: first drawn screen <= 1.05x the floor's, memory <= 1.05x.
//   scripts/with-desktop.sh build/bench/startup/velnor-bench-startup [pairs]
// VELNOR_BENCH_PROGRAM and VELNOR_BENCH_FLOOR name other binaries for either
// side; VELNOR_BENCH_VERBOSE=1 shows each probe message on stderr.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/support/proc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velnor::bench::process_tree;
using velnor::bench::read_text;
using Clock = std::chrono::steady_clock;




long pss_kib(pid_t pid) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    return 0;
}

// Adds the physical frames that PID has mapped and present to FRAMES. False
// when the kernel hides frame numbers (not root).
bool add_frames(pid_t pid, std::unordered_set<uint64_t>& frames) {
    const std::string base = "/proc/" + std::to_string(pid);
    int pagemap = open((base + "/pagemap").c_str(), O_RDONLY);
    if (pagemap < 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    bool any_frame = false, any_present = false;
    std::istringstream maps(read_text(base + "/smaps"));
    uint64_t start = 0, end = 0;
    std::vector<uint64_t> entries;
    for (std::string line; std::getline(maps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
            end = std::stoull(line.substr(line.find('-') + 1, line.find(' ') - line.find('-') - 1), nullptr, 16);
            continue;
        }
        if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) continue;
        size_t pages = (end - start) / page;
        entries.resize(pages);
        ssize_t got = pread(pagemap, entries.data(), pages * 8, static_cast<off_t>(start / page * 8));
        for (ssize_t i = 0; i < got / 8; ++i) {
            if (!(entries[i] >> 63)) continue;
            any_present = true;
            uint64_t frame = entries[i] & ((uint64_t(1) << 55) - 1);
            if (frame) any_frame = true, frames.insert(frame);
        }
    }
    close(pagemap);
    return any_frame || !any_present;
}

struct Run {
    double load_ms = -1;
    double drawn_ms = -1;
    // From the probe, ms since navigation start; -1 when not reported.
    double response = -1, interactive = -1, dcl = -1, onload = -1, found = -1, painted = -1;
    // PSS of the program's own process and of its web processes (WebKit's
    // web and network processes), MB.
    double own_mb = 0, web_mb = 0;
    double pss_mb = 0;
    double alone_mb = -1;
    size_t processes = 0;
};

// Posts "loaded" at once (the probe runs at the load event), then "drawn" two
// animation frames after the first screen's element is in the document.
std::string probe_script(const std::string& selector) {
    return "(() => {\n"
           "  const post = (m) => window.webkit.messageHandlers.velnorProbe.postMessage(m);\n"
           "  post({ loaded: true });\n"
           "  const selector = " + std::string("'") + selector + "';\n"
           // Page-side marks, in ms since the page's navigation started: where
           // the time between the document and the drawn screen goes.
           "  const t = performance.timing, at = (v) => v ? v - t.navigationStart : -1;\n"
           "  const drawn = () => {\n"
           "    const found = performance.now();\n"
           "    requestAnimationFrame(() => requestAnimationFrame(() => post({ drawn: true,\n"
           "      response: at(t.responseEnd), interactive: at(t.domInteractive), dcl: at(t.domContentLoadedEventEnd),\n"
           "      onload: at(t.loadEventStart), found, painted: performance.now(),\n"
           "      marks: Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime])) })));\n"
           "  };\n"
           "  if (document.querySelector(selector)) return drawn();\n"
           "  const watch = new MutationObserver(() => {\n"
           "    if (!document.querySelector(selector)) return;\n"
           "    watch.disconnect();\n"
           "    drawn();\n"
           "  });\n"
           "  watch.observe(document, { childList: true, subtree: true });\n"
           "})();\n";
}

// The number after "name": in the probe's message, -1 when absent.
double probe_number(const std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + key.size());
}

Run measure_once(const std::string& program, const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "home/.local/share");
    const fs::path out = work / "stdout";
    // The sign-in form's password field, or the file list's table.
    std::ofstream(work / "probe.js") << probe_script("input[type=\"password\"], table");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (!var.starts_with("HOME=") && !var.starts_with("XDG_") && !var.starts_with("VELNOR_TEST_PROBE="))
            env.push_back(var);
    }
    env.push_back("HOME=" + (work / "home").string());
    env.push_back("XDG_DATA_HOME=" + (work / "home/.local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (work / "home/.cache").string());
    env.push_back("VELNOR_TEST_PROBE=" + (work / "probe.js").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = -1;
    auto start = Clock::now();
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;

    auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    auto deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline && run.drawn_ms < 0) {
        std::string text = read_text(out);
        if (run.load_ms < 0 && text.find("\"loaded\"") != std::string::npos) run.load_ms = since();
        if (text.find("\"drawn\"") != std::string::npos) {
            run.drawn_ms = since();
            run.response = probe_number(text, "response");
            run.interactive = probe_number(text, "interactive");
            run.dcl = probe_number(text, "dcl");
            run.onload = probe_number(text, "onload");
            run.found = probe_number(text, "found");
            run.painted = probe_number(text, "painted");
            // VELNOR_BENCH_VERBOSE=1 shows each probe message, with any marks the page set.
            if (std::getenv("VELNOR_BENCH_VERBOSE")) std::fprintf(stderr, "%s", text.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // At rest: the first screen is drawn and nothing is asked of the program.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto tree = process_tree(pid);
    long total = 0;
    std::unordered_set<uint64_t> frames;
    bool frames_known = true;
    for (pid_t p : tree) {
        const long pss = pss_kib(p);
        total += pss;
        (p == pid ? run.own_mb : run.web_mb) += pss / 1024.0;
        frames_known = add_frames(p, frames) && frames_known;
    }
    run.pss_mb = total / 1024.0;
    if (frames_known) run.alone_mb = frames.size() * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
    run.processes = tree.size();

    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    auto reap_until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < reap_until) {
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (waitpid(-1, &status, WNOHANG) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::vector<double> load, drawn, pss, alone;
    std::vector<double> response, interactive, dcl, onload, found, painted, own, web;
    void add(const Run& run) {
        response.push_back(run.response);
        interactive.push_back(run.interactive);
        dcl.push_back(run.dcl);
        onload.push_back(run.onload);
        found.push_back(run.found);
        painted.push_back(run.painted);
        own.push_back(run.own_mb);
        web.push_back(run.web_mb);
        load.push_back(run.load_ms);
        drawn.push_back(run.drawn_ms);
        pss.push_back(run.pss_mb);
        if (run.alone_mb >= 0) alone.push_back(run.alone_mb);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "run inside scripts/with-desktop.sh\n");
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Either side can be another build, to compare two changes in one run.
    const char* program_override = std::getenv("VELNOR_BENCH_PROGRAM");
    const char* floor_override = std::getenv("VELNOR_BENCH_FLOOR");
    const std::string program = program_override ? program_override : VELNOR_BINARY_DIR "/velnor-drive";
    const std::string floor =
        floor_override ? floor_override : VELNOR_BINARY_DIR "/bench/startup/velnor-bench-startup-floor";
    fs::path work = fs::temp_directory_path() / ("velnor-bench-startup-" + std::to_string(getpid()));

    Series ours, base;
    for (int i = 0; i < pairs; ++i) {
        // Alternate which one goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            bool program_turn = (i + k) % 2 == 0;
            Run run = measure_once(program_turn ? program : floor, work);
            const char* name = program_turn ? "program" : "floor";
            if (run.drawn_ms < 0) {
                std::fprintf(stderr, "pair %d: the %s's first screen was not drawn\n", i + 1, name);
                fs::remove_all(work);
                return 1;
            }
            std::printf("pair %2d %-7s load %5.0f ms  drawn %5.0f ms  %6.1f MB PSS  %6.1f MB alone  (%zu processes)\n",
                        i + 1, name, run.load_ms, run.drawn_ms, run.pss_mb, run.alone_mb, run.processes);
            std::fflush(stdout);
            (program_turn ? ours : base).add(run);
        }
    }
    fs::remove_all(work);

    double drawn_ratio = median(ours.drawn) / median(base.drawn);
    double pss_ratio = median(ours.pss) / median(base.pss);
    const std::string heading = "median over " + std::to_string(pairs) + " pairs";
    std::printf("\n%-28s %10s %10s %8s\n", heading.c_str(), "program", "floor", "ratio");
    auto row = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, const char* unit) {
        if (a.empty() || b.empty()) return;
        std::printf("%-28s %7.0f %-2s %7.0f %-2s %7.2fx\n", what, median(a), unit, median(b), unit,
                    median(a) / median(b));
    };
    row("exec -> load event", ours.load, base.load, "ms");
    row("exec -> first drawn screen", ours.drawn, base.drawn, "ms");
    row("memory at rest (PSS)", ours.pss, base.pss, "MB");
    row("memory at rest (alone)", ours.alone, base.alone, "MB");
    // Where it goes: page-side marks (since navigation start) and the split
    // of PSS between the program's process and WebKit's processes.
    std::printf("\nwhere it goes (medians)       program      floor     diff\n");
    auto part = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, const char* unit) {
        if (a.empty() || b.empty()) return;
        std::printf("%-28s %7.1f %-2s %7.1f %-2s %+7.1f\n", what, median(a), unit, median(b), unit, median(a) - median(b));
    };
    part("  page: document received", ours.response, base.response, "ms");
    part("  page: DOM interactive", ours.interactive, base.interactive, "ms");
    part("  page: DOMContentLoaded end", ours.dcl, base.dcl, "ms");
    part("  page: load event", ours.onload, base.onload, "ms");
    part("  page: first screen present", ours.found, base.found, "ms");
    part("  page: ... and painted", ours.painted, base.painted, "ms");
    part("  PSS: program's own process", ours.own, base.own, "MB");
    part("  PSS: WebKit's processes", ours.web, base.web, "MB");
    double mem_ratio = !ours.alone.empty() && !base.alone.empty() ? median(ours.alone) / median(base.alone) : pss_ratio;
    bool met = drawn_ratio <= 1.05 && mem_ratio <= 1.05;
    std::printf("goals: first drawn screen %.2fx (<= 1.05), memory %.2fx (<= 1.05): %s\n", drawn_ratio, mem_ratio,
                met ? "met" : "not met");
    return met ? 0 : 1;
}
