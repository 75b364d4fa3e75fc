// Calls a hostile page makes to the real program, one after the other: huge
// texts within and past the limit of a call, files and pixels sent as arrays
// of numbers, millions of values, bursts, a huge menu and huge labels.
// Measured for each: the longest stall of the program's main thread while it
// runs (a GLib timeout ticking every 5 ms on that thread, preloaded by
// velnor-stall-meter); the page stamps each case with the wall clock. Also
// the program's peak memory (VmHWM) over the whole run.
// Goal: no stall over 100 ms.
//   scripts/with-desktop.sh build/bench/calls/velnor-bench-calls [PART OF A CASE'S NAME]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velnor::bench::read_text;

// Each case is posted as {start}, run, then {end}, with a rest between cases.
constexpr const char* kProbe = R"js(
const post = (m) => window.webkit.messageHandlers.velnorProbe.postMessage(m);
const call = (() => {
  const waiting = new Map();
  let next = 1;
  window.addEventListener('velnor:reply', (e) => {
    const space = e.detail.indexOf(' ');
    const settle = waiting.get(e.detail.slice(0, space));
    if (settle) settle(JSON.parse(e.detail.slice(space + 1)));
  });
  return (cmd, args) => new Promise((resolve) => {
    const id = 'bench-' + next++;
    waiting.set(id, resolve);
    window.dispatchEvent(new CustomEvent('velnor:invoke', { detail: id + ' ' + JSON.stringify({ cmd, args: args ?? {} }), cancelable: true }));
  });
})();
const random = (n) => {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(a.subarray(i, Math.min(n, i + 65536)));
  return a;
};
const version = (args) => call('plugin:app|version', args);
const burst = (n, size) => Promise.all(Array.from({ length: n }, (_, i) => version({ i, text: 'b'.repeat(size) })));
const many = (n, entry) => Array.from({ length: n }, () => entry);
const CASES = [
  ['idle', () => new Promise((r) => setTimeout(r, 2000))],
  ['text of 64 MiB (refused)', () => version({ text: 'v'.repeat(64 << 20) })],
  ['text of 47 MiB', () => version({ text: 'v'.repeat(47 << 20) })],
  ['UTF-8 of 50 MiB (refused)', () => version({ text: 'é'.repeat(25 << 20) })],
  ['10 MiB as numbers to image|from_bytes', () => call('plugin:image|from_bytes', { bytes: [...random(10 << 20)] })],
  ['4 MiB of random bytes to image|from_bytes', () => call('plugin:image|from_bytes', { bytes: [...random(4 << 20)] })],
  ['8 MiB as numbers to a text command (refused)', () => version({ bytes: [...new Uint8Array(8 << 20)] })],
  ['2.6 million numbers', () => version({ numbers: Array.from({ length: 20 * 1024 * 1024 / 8 }, (_, i) => i + 0.25) })],
  ['two million objects (refused)', () => version({ list: Array.from({ length: 2 << 20 }, () => ({})) })],
  ['200 calls of 256 KiB at once', () => burst(200, 256 << 10)],
  ['3000 small calls at once', () => burst(3000, 10)],
  ['a menu of 100,000 items (refused)', () => call('plugin:menu|new', { kind: 'Menu', options: { items: many(100000, { text: 'x' }) } })],
  ['a label of 10 MiB (refused)', () => call('plugin:menu|new', { kind: 'MenuItem', options: { text: 'x'.repeat(10 << 20) } })],
];
(async () => {
  await new Promise((r) => setTimeout(r, 1000));
  for (const [name, run] of CASES.filter(([name]) => name === 'idle' || name.includes(ONLY))) {
    post({ start: name, at: Date.now() });
    await run();
    post({ end: name, at: Date.now() });
    await new Promise((r) => setTimeout(r, 300));
  }
  post({ finished: true });
})();
)js";

// Starts argv[0], searched on PATH, with exactly `env` as its environment. Standard output goes
// into `out` and standard error into `out` plus ".err". Returns -1 when the program cannot start.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out) {
    // The char* arrays point into the strings taken by value, and those strings outlive the spawn
    // call.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = out.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads the number at the start of the `field:` line of the process's status, such as 2048 from
// "VmHWM:    2048 kB". Returns 0 when no line starts with that field.
long status_kib(pid_t pid, const std::string& field) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field + ":")) return std::atol(line.substr(field.size() + 1).c_str());
    return 0;
}

// One case, built from the probe's start and end posts. Its end stays 0 when no end line follows.
struct Case {
    std::string name;
    long long start = 0, end = 0;  // µs of the monotonic clock
};

// The value of `"key":"…"` in a probe line.
std::string text_of(const std::string& line, const std::string& key) {
    auto at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    // Skips the quote, the key, a quote, the colon and another quote. For "start" the match
    // "start":" is 9 bytes, that is 5 + 4.
    at += key.size() + 4;
    return line.substr(at, line.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
    // Refuses to run without an X display and a session bus, which with-desktop.sh provides.
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "run inside scripts/with-desktop.sh\n");
        return 2;
    }
    // Orphaned descendants, such as the program's web processes, become this process's children.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path work = fs::temp_directory_path() / ("velnor-bench-calls-" + std::to_string(getpid()));
    fs::create_directories(work / "home/.local/share");
    std::string only;  // as a JS string literal
    // Escapes quotes and backslashes so the argument fits inside single quotes, so it's becomes
    // it\'s. An empty argument matches every case, because includes('') is true.
    for (char c : std::string(argc > 1 ? argv[1] : "")) only += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::ofstream(work / "probe.js") << "const ONLY = '" << only << "';\n" << kProbe;
    std::vector<std::string> env;
    // Keeps the inherited environment except HOME, XDG_*, VELNOR_* and LD_PRELOAD. Those are set
    // below, so the program runs against only the scratch home, the probe and the stall meter.
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (!var.starts_with("HOME=") && !var.starts_with("XDG_") && !var.starts_with("VELNOR_") && !var.starts_with("LD_PRELOAD="))
            env.push_back(var);
    }
    env.push_back("HOME=" + (work / "home").string());
    env.push_back("XDG_DATA_HOME=" + (work / "home/.local/share").string());
    env.push_back("VELNOR_TEST_PROBE=" + (work / "probe.js").string());
    env.push_back("VELNOR_STALL_LOG=" + (work / "stalls.log").string());
    // The meter's path is joined at compile time with this string literal.
    env.push_back("LD_PRELOAD=" VELNOR_STALL_METER);
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    const fs::path out = work / "program.out";
    const pid_t program = spawn({VELNOR_BINARY_DIR "/velnor-drive"}, env, out);
    if (program <= 0) {
        std::fprintf(stderr, "cannot start %s\n", VELNOR_BINARY_DIR "/velnor-drive");
        fs::remove_all(work);
        return 2;
    }
    std::fprintf(stderr, "the program runs as pid %d\n", program);

    // The page's wall clock in the stall meter's monotonic one.
    timespec real{}, mono{};
    // Both clocks are read back to back. Their difference in µs turns the page's Date.now()
    // milliseconds into the stall log's monotonic µs when the probe lines are read.
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const long long real_minus_mono = ((long long)real.tv_sec - mono.tv_sec) * 1000000 + (real.tv_nsec - mono.tv_nsec) / 1000;
    bool finished = false;
    long peak_kib = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // Polls every 50 ms until the page posts finished, ten minutes pass or the program exits.
    // Keeping the maximum holds the highest VmHWM reading seen during the run.
    while (!finished && std::chrono::steady_clock::now() < deadline && waitpid(program, nullptr, WNOHANG) == 0) {
        finished = read_text(out).find("\"finished\"") != std::string::npos;
        peak_kib = std::max(peak_kib, status_kib(program, "VmHWM"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<Case> cases;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("probe: ")) continue;
        auto at = line.find("\"at\":");
        // A stamp of N ms becomes N × 1000 − real_minus_mono µs on the monotonic clock. A line
        // with no stamp gives 0.
        const long long when = at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 5) * 1000 - real_minus_mono;
        // A start line opens a case and an end line closes the latest one. This pairing holds
        // because the page runs its cases one after another.
        if (auto name = text_of(line, "start"); !name.empty()) cases.push_back({name, when, 0});
        else if (!text_of(line, "end").empty() && !cases.empty()) cases.back().end = when;
    }
    // The program is stopped and reaped before any verdict, whether or not the page finished.
    kill(program, SIGTERM);
    waitpid(program, nullptr, 0);
    // An unfinished page leaves cases without ends, so the program's output is printed instead of
    // a table.
    if (!finished) {
        std::fprintf(stderr, "the page did not run every case\n--- program stdout ---\n%s\n--- program stderr ---\n%s\n",
                     read_text(out).c_str(), read_text(out.string() + ".err").c_str());
        fs::remove_all(work);
        return 1;
    }

    std::vector<std::pair<long long, long long>> gaps;  // (end µs, length µs)
    std::istringstream log(read_text(work / "stalls.log"));
    // Each record in the meter's log is two numbers: when a gap ended and how long it lasted, both
    // in µs.
    for (long long at, gap; log >> at >> gap;) gaps.emplace_back(at, gap);
    bool met = true;
    std::printf("%-46s %14s\n", "case", "longest stall");
    for (const Case& c : cases) {
        long long worst = 0;
        for (auto [at, gap] : gaps)
            if (at >= c.start && at - gap <= c.end) worst = std::max(worst, gap);
        const bool idle = c.name == "idle";
        // The idle case shows only the machine's background noise and never counts toward the 100
        // ms goal.
        if (!idle) met = met && worst <= 100000;
        std::printf("%-46s %11.1f ms%s\n", c.name.c_str(), worst / 1000.0,
                    idle ? "  (the machine's own noise)" : worst > 100000 ? "  over the goal" : "");
    }
    std::printf("peak memory of the program: %.1f MB\n", peak_kib / 1024.0);
    std::printf("goal: no stall of the main thread over 100 ms: %s\n", met ? "met" : "not met");
    fs::remove_all(work);
    // Exits 0 only when every case but idle stayed within 100 ms.
    return met ? 0 : 1;
}
