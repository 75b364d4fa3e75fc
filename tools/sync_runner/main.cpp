// velnor-sync-runner: the sync engine without a window.
//
//   velnor-sync-runner --folder DIR --api-base URL (--token-file PATH | --token TOKEN)
//                      [--for SECONDS] [--scan-delay-ms N] [--stop-check-ms N] [--debounce-ms N]
//                      [--pull-first-ms N] [--pull-interval-ms N]
//
// Keeps its state in the usual data folder (XDG_DATA_HOME isolates it),
// starts a sync with these settings, prints every event as one JSON line and
// stops on SIGINT, SIGTERM or after --for seconds, exiting 0. A refused start
// prints the refusal on stderr and exits 1; bad arguments, or a token file
// that cannot be read, exit 2.
//
// --token puts the session token in the process list, where every user of
// the machine reads it; --token-file reads it from a file ("-": standard
// input) instead, without the line break that ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/sync/commands.h"
#include "src/sync/state.h"
#include "tools/sync_runner/event_printer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: velnor-sync-runner --folder DIR --api-base URL (--token-file PATH | --token TOKEN)\n"
    "       [--for SECONDS] [--scan-delay-ms N] [--stop-check-ms N] [--debounce-ms N]\n"
    "       [--pull-first-ms N] [--pull-interval-ms N]\n"
    "       --token-file - reads the token from standard input; prefer it to --token,\n"
    "       which every user sees in the process list\n";

// No session token comes near this size; a bound keeps `--token-file /dev/zero` from eating memory.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

struct Arguments {
    velnor::sync::SyncSettings settings{true, "", "", ""};
    std::optional<std::string> token_file;
    std::optional<double> run_for;
    velnor::sync::Timings timings;
};

class Descriptor {
public:
    explicit Descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~Descriptor() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// The token as the file holds it, less the line breaks that end it.
std::expected<std::string, std::string> read_token_file(const std::string& path) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? "standard input" : path;
    Descriptor file(from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !from_stdin);
    if (file.get() < 0) return std::unexpected("token file " + name + ": " + std::strerror(errno));
    std::string token;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected("token file " + name + ": " + std::strerror(errno));
        if (got == 0) break;
        token.append(buffer, static_cast<std::size_t>(got));
        if (token.size() > kMaxTokenBytes) return std::unexpected("token file " + name + ": larger than 64 KiB");
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A header cannot carry it, and each request would fail on it instead.
    if (token.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        return std::unexpected("token file " + name + ": the token holds a NUL byte or a line break");
    return token;
}

std::optional<std::chrono::milliseconds> parse_millis(const std::string& text) {
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    bool folder = false, api_base = false, token = false;
    const std::map<std::string_view, std::chrono::milliseconds velnor::sync::Timings::*> timing_flags = {
        {"--scan-delay-ms", &velnor::sync::Timings::scan_delay},
        {"--stop-check-ms", &velnor::sync::Timings::stop_check},
        {"--debounce-ms", &velnor::sync::Timings::debounce_timeout},
        {"--pull-first-ms", &velnor::sync::Timings::pull_first_wait},
        {"--pull-interval-ms", &velnor::sync::Timings::pull_interval},
    };
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[i + 1];
        if (flag == "--folder") {
            args.settings.folder = value;
            folder = true;
        } else if (flag == "--api-base") {
            args.settings.api_base = value;
            api_base = true;
        } else if (flag == "--token" || flag == "--token-file") {
            if (token) return std::nullopt;  // one source of the token
            if (flag == "--token") args.settings.token = value;
            else args.token_file = value;
            token = true;
        } else if (flag == "--for") {
            char* end = nullptr;
            const double seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(seconds >= 0)) return std::nullopt;
            args.run_for = seconds;
        } else if (auto timing = timing_flags.find(flag); timing != timing_flags.end()) {
            const auto millis = parse_millis(value);
            if (!millis) return std::nullopt;
            args.timings.*(timing->second) = *millis;
        } else {
            return std::nullopt;
        }
    }
    if (!folder || !api_base || !token) return std::nullopt;
    return args;
}

// Returns at SIGINT, SIGTERM or when `run_for` has passed.
void wait_for_stop(const sigset_t& signals, std::optional<double> run_for) {
    if (!run_for) {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*run_for);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
        if (sigtimedwait(&signals, nullptr, &timeout) > 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_arguments(argc, argv);
    if (!args) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args->token_file) {
        auto token = read_token_file(*args->token_file);
        if (!token) {
            std::fprintf(stderr, "velnor-sync-runner: %s\n", token.error().c_str());
            return 2;
        }
        args->settings.token = std::move(*token);
    }

    // Blocked before any thread exists, so every task inherits the mask and
    // only the wait below takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto printer = std::make_shared<velnor::runner::EventPrinter>(stdout);
    auto state = velnor::sync::create_sync_state(printer, args->timings);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    if (auto started = velnor::sync::sync_start(*state, args->settings); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }

    wait_for_stop(signals, args->run_for);
    velnor::sync::sync_stop(*state);

    // Give the tasks the time of their next checks to end; one still under
    // way after that (a request that hangs) is not waited for.
    const bool ended = velnor::sync::join_runs(*state, 2 * args->timings.stop_check + 2s);
    std::fflush(stdout);
    if (!ended) std::_Exit(0);
    return 0;
}
