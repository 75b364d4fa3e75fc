// Measures the program from exec to its page's load, and its memory at rest:
// the proportional set size of the program and all its web-view processes.
// Goals: under 500 ms and under 200 MB. Run inside scripts/with-desktop.sh.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

pid_t parent_of(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The program and every process below it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            if (pid > 0 && !tree.count(pid) && tree.count(parent_of(pid))) grew = tree.insert(pid).second || grew;
        }
    }
    return tree;
}

long pss_kib(pid_t pid) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    return 0;
}

struct Run {
    double load_ms = -1;
    double pss_mb = 0;
    size_t processes = 0;
};

Run measure_once(const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "home/.local/share");
    const fs::path out = work / "stdout";
    std::ofstream(work / "probe.js") << "window.webkit.messageHandlers.velnorProbe.postMessage({ loaded: true });";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (!var.starts_with("HOME=") && !var.starts_with("XDG_") && !var.starts_with("VELNOR_TEST_PROBE="))
            env.push_back(var);
    }
    env.push_back("HOME=" + (work / "home").string());
    env.push_back("XDG_DATA_HOME=" + (work / "home/.local/share").string());
    env.push_back("VELNOR_TEST_PROBE=" + (work / "probe.js").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELNOR_BINARY_DIR "/velnor-drive";
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = -1;
    auto start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) return run;
    posix_spawn_file_actions_destroy(&actions);

    auto deadline = start + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (read_text(out).find("probe: ") != std::string::npos) {
            run.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // At rest: the page has loaded and nothing is asked of the program.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto tree = process_tree(pid);
    long total = 0;
    for (pid_t p : tree) total += pss_kib(p);
    run.pss_mb = total / 1024.0;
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

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "run inside scripts/with-desktop.sh\n");
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fs::path work = fs::temp_directory_path() / ("velnor-bench-startup-" + std::to_string(getpid()));

    std::vector<double> loads, memory;
    for (int i = 0; i < runs; ++i) {
        Run run = measure_once(work);
        if (run.load_ms < 0) {
            std::fprintf(stderr, "run %d: the page did not load\n", i + 1);
            return 1;
        }
        std::printf("run %d: page loaded after %.0f ms, %.1f MB PSS in %zu processes\n", i + 1, run.load_ms,
                    run.pss_mb, run.processes);
        loads.push_back(run.load_ms);
        memory.push_back(run.pss_mb);
    }
    fs::remove_all(work);
    std::sort(loads.begin(), loads.end());
    std::sort(memory.begin(), memory.end());
    double load = loads[loads.size() / 2], mem = memory[memory.size() / 2];
    std::printf("median: %.0f ms to the page's load (goal < 500), %.1f MB at rest (goal < 200)\n", load, mem);
    return load < 500 && mem < 200 ? 0 : 1;
}
