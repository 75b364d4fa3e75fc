// The headless runner as a program: a real process against the test service,
// its state in a private XDG_DATA_HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sync/temp_folder.h"
#include "tools/test_service/test_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velnor::test_support::TempFolder;

const fs::path kRunner = fs::path(VELNOR_BINARY_DIR) / "tools" / "sync_runner" / "velnor-sync-runner";

// One child process with its stdout and stderr on pipes, and its stdin too
// when `input` is given (written whole, then closed).
class Runner {
public:
    // Each pipe is made with O_CLOEXEC so the child does not inherit the parent's ends. The dup2
    // file actions put copies on 0, 1 and 2, and those copies do not carry the close-on-exec flag,
    // so the child still receives them.
    Runner(const std::vector<std::string>& args, const fs::path& data_home,
           const std::optional<std::string>& input = std::nullopt) {
        // The stdin pair stays {-1, -1} when no input is given; the child then inherits the test's
        // own stdin.
        int out[2], err[2], in[2] = {-1, -1};
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (input) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);

        // The child gets the test's whole environment minus any XDG_DATA_HOME, plus one that
        // points at data_home. This keeps the runner's state database inside the test's temporary
        // folder, which the first test checks as data/com.velnor.drive/sync_state.db.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        std::vector<std::string> argv_text{kRunner.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // Builds the null-terminated char* arrays that posix_spawn expects. The pointers point
        // into argv_text and env, which live until the constructor returns, so they outlive the
        // spawn call.
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> list;
            for (auto& text : texts) list.push_back(text.data());
            list.push_back(nullptr);
            return list;
        };
        auto argv = pointers(argv_text);
        auto envp = pointers(env);
        // posix_spawn, not posix_spawnp, so the runner is started from its full path with no PATH
        // search, and argv[0] is that path.
        EXPECT_EQ(::posix_spawn(&pid_, kRunner.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps only the read ends. Closing its write copies above is what lets a read
        // see end of file once the child exits.
        out_ = out[0];
        err_ = err[0];
        // The input is written whole and the pipe is then closed, so the child reads end of file
        // right after it. The "standard input without a line break" case relies on this to end the
        // token.
        if (input) {
            ::close(in[0]);
            EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
            ::close(in[1]);
        }
    }

    pid_t pid() const { return pid_; }
    // A child whose exit was never collected is killed with SIGKILL and reaped, so a test that
    // fails midway leaves no runner running.
    ~Runner() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads stdout until a line satisfies `match`, or the deadline passes.
    std::optional<nlohmann::ordered_json> line_where(const std::function<bool(const nlohmann::ordered_json&)>& match,
                                                     Clock::duration limit = 20s) {
        // Complete lines are cut from pending_ and recorded in lines_. Lines that do not match are
        // consumed and dropped, so successive calls must look for events in the order the runner
        // prints them.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                lines_.push_back(line);
                // The parse is done without exceptions; a line that is not JSON comes back
                // discarded and fails the test, but the search goes on.
                auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
                EXPECT_FALSE(parsed.is_discarded()) << line;
                if (!parsed.is_discarded() && match(parsed)) return parsed;
            }
            // Gives up at the deadline, or when read_some reports a timeout or end of file. With a
            // zero limit it waits for nothing.
            if (Clock::now() > deadline || !read_some(out_, pending_, deadline)) return std::nullopt;
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // Polls waitpid with WNOHANG every 10 ms. A death by signal is mapped shell style to 128 plus
    // the signal number, so SIGKILL (9) gives 137.
    std::optional<int> wait_exit(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        // Once exit_code_ is set the loop is skipped, so later calls and the destructor never wait
        // on an already reaped pid.
        while (!exit_code_ && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return exit_code_;
    }

    // Reads until end of file, or until 5 s pass with no data. After the child has exited, end of
    // file comes at once.
    std::string all_stderr() {
        std::string text;
        while (read_some(err_, text, Clock::now() + 5s)) {
        }
        return text;
    }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    // The time left is turned into milliseconds and clamped at 0, so a deadline already passed
    // means a poll that does not wait. Returns false on a timeout, a poll error, end of file or a
    // read error, and reads at most 4096 bytes per call.
    static bool read_some(int fd, std::string& into, Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Empty until waitpid has collected the child.
    std::optional<int> exit_code_;
    // Bytes from stdout that do not yet end in a line feed.
    std::string pending_;
    // Every complete stdout line seen so far, whether it matched or not.
    std::vector<std::string> lines_;
};

// ordered_json keeps keys in the order they were parsed, so comparing this vector checks the field
// order the runner prints, not just the set of fields.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Intervals in milliseconds, shortened so that a push and a status line show up within the 20 s
// waits.
const std::vector<std::string> kShortTimings = {"--scan-delay-ms", "50",   "--stop-check-ms",    "200",
                                                "--debounce-ms",   "100",  "--pull-first-ms",    "50",
                                                "--pull-interval-ms", "200"};

// a.txt holds the single byte "x", which is why the push message reads "(1 byte)".
TEST(SyncRunner, PrintsEventsAsJsonLinesAndStopsOnSigterm) {
    velnor::test_service::TestService service;
    ASSERT_TRUE(service.start().has_value());
    TempFolder temp("velnor-runner");
    const fs::path folder = temp.path() / "sync";
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "x";

    std::vector<std::string> args = {"--folder", folder.string(), "--api-base", service.base_url(),
                                     "--token", service.token_for_account()};
    args.insert(args.end(), kShortTimings.begin(), kShortTimings.end());
    Runner runner(args, temp.path() / "data");

    const auto pushed = runner.line_where([](const auto& line) {
        return line["event"] == "sync:activity" && line["payload"]["kind"] == "push";
    });
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(keys_of(*pushed), (std::vector<std::string>{"event", "payload"}));
    EXPECT_EQ(keys_of((*pushed)["payload"]), (std::vector<std::string>{"kind", "path", "message", "at"}));
    EXPECT_EQ((*pushed)["payload"]["path"], (folder / "a.txt").string());
    EXPECT_EQ((*pushed)["payload"]["message"], "Caricato (1 byte)");

    // This has to come after the push search, because lines read earlier are already consumed.
    const auto status = runner.line_where([](const auto& line) { return line["event"] == "sync:status"; });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(keys_of((*status)["payload"]), (std::vector<std::string>{"running", "folder", "last_push_at",
                                                                       "last_pull_at", "queue_size", "error"}));
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "com.velnor.drive" / "sync_state.db"));

    // SIGTERM must end the runner with exit code 0, and the pushed file must then be on the
    // service.
    runner.signal(SIGTERM);
    EXPECT_EQ(runner.wait_exit(20s), 0);
    EXPECT_TRUE(service.find("", "a.txt").has_value());
}

// The sync folder is never created by the test, so the final check shows that the runner made it
// during its half-second run.
TEST(SyncRunner, EndsByItselfAfterTheGivenTime) {
    velnor::test_service::TestService service;
    ASSERT_TRUE(service.start().has_value());
    TempFolder temp("velnor-runner");
    std::vector<std::string> args = {"--folder", (temp.path() / "sync").string(), "--api-base", service.base_url(),
                                     "--token", service.token_for_account(), "--for", "0.5"};
    args.insert(args.end(), kShortTimings.begin(), kShortTimings.end());
    Runner runner(args, temp.path() / "data");
    EXPECT_EQ(runner.wait_exit(20s), 0);
    EXPECT_TRUE(fs::is_directory(temp.path() / "sync"));
}

// Refused starts exit with 1 and exactly the expected text on stderr. Argument errors exit with 2
// and are checked only for their usage prefix.
TEST(SyncRunner, RefusedStartOrBadArgumentsExitWithTheirText) {
    TempFolder temp("velnor-runner");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {"no token", {"--folder", (temp.path() / "s").string(), "--api-base", "http://127.0.0.1:9", "--token", ""},
         1, "Token non disponibile (login richiesto)\n"},
        {"no folder", {"--folder", "", "--api-base", "http://127.0.0.1:9", "--token", "t"}, 1,
         "Cartella non impostata\n"},
        {"missing token flag", {"--folder", "x", "--api-base", "http://127.0.0.1:9"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner runner(c.args, temp.path() / "data");
        EXPECT_EQ(runner.wait_exit(20s), c.code);
        const std::string error = runner.all_stderr();
        if (c.code == 2) {
            EXPECT_TRUE(error.starts_with("usage: velnor-sync-runner")) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // A refused start prints no event line on stdout.
        EXPECT_FALSE(runner.line_where([](const auto&) { return true; }, 0s).has_value());
    }
}

// The file gives the arguments separated by NUL bytes; reading it whole is enough to search them
// for the token.
std::string command_line_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The token does not show in the process list when it comes from a file or from standard input.
TEST(SyncRunner, TakesTheTokenFromAFileOrStandardInput) {
    velnor::test_service::TestService service;
    ASSERT_TRUE(service.start().has_value());
    TempFolder temp("velnor-runner");
    const std::string token = service.token_for_account();
    const fs::path token_file = temp.path() / "token";
    std::ofstream(token_file) << token << "\n";
    // The token file is made readable and writable by its owner only.
    fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);

    const struct {
        const char* name;
        std::string source;
        std::optional<std::string> input;
    } cases[] = {
        {"file ending in a line feed", token_file.string(), std::nullopt},
        {"standard input ending in CR LF", "-", token + "\r\n"},
        {"standard input without a line break", "-", token},
    };
    // Each round gets its own sync folder, file name and data home, so an earlier round's upload
    // or state cannot satisfy a later round's checks.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp.path() / ("sync" + std::to_string(++round));
        fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(round) + ".txt")) << "x";
        std::vector<std::string> args = {"--folder", folder.string(), "--api-base", service.base_url(),
                                         "--token-file", c.source};
        args.insert(args.end(), kShortTimings.begin(), kShortTimings.end());
        Runner runner(args, temp.path() / ("data" + std::to_string(round)), c.input);
        // Checked right after the spawn, while the child is alive: the token must not appear among
        // its arguments.
        EXPECT_EQ(command_line_of(runner.pid()).find(token), std::string::npos);

        const auto pushed = runner.line_where([](const auto& line) {
            return line["event"] == "sync:activity" && line["payload"]["kind"] == "push";
        });
        // On failure the runner's stderr is shown, to tell why no push came.
        ASSERT_TRUE(pushed.has_value()) << runner.all_stderr();
        EXPECT_TRUE(service.find("", "f" + std::to_string(round) + ".txt").has_value());
        runner.signal(SIGTERM);
        EXPECT_EQ(runner.wait_exit(20s), 0);
    }
}

// Token files that are unreadable or malformed exit with 2 and a message naming the file. An empty
// token exits with 1 as a refused start, and conflicting flags give the usage text.
TEST(SyncRunner, TokenFileThatCannotServe) {
    TempFolder temp("velnor-runner");
    const fs::path missing = temp.path() / "missing";
    const fs::path empty = temp.path() / "empty";
    const fs::path with_nul = temp.path() / "nul";
    const fs::path with_break = temp.path() / "break";
    const fs::path huge = temp.path() / "huge";
    std::ofstream(empty) << "\n";
    // The explicit length 8 keeps the embedded NUL, which a plain C string would cut off.
    std::ofstream(with_nul) << std::string("abc\0def\n", 8);
    std::ofstream(with_break) << "abc\nX-Evil: 1\n";
    // One byte over 64 KiB, just past the size limit in the expected error.
    std::ofstream(huge) << std::string(64 * 1024 + 1, 'a');
    const std::vector<std::string> common = {"--folder", (temp.path() / "s").string(), "--api-base",
                                             "http://127.0.0.1:9"};
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> input;
        int code;
        std::string error;
    } cases[] = {
        {"missing file", {"--token-file", missing.string()}, std::nullopt, 2,
         "velnor-sync-runner: token file " + missing.string() + ": No such file or directory\n"},
        {"a folder", {"--token-file", temp.path().string()}, std::nullopt, 2,
         "velnor-sync-runner: token file " + temp.path().string() + ": Is a directory\n"},
        {"NUL in the token", {"--token-file", with_nul.string()}, std::nullopt, 2,
         "velnor-sync-runner: token file " + with_nul.string() + ": the token holds a NUL byte or a line break\n"},
        {"line break inside the token", {"--token-file", with_break.string()}, std::nullopt, 2,
         "velnor-sync-runner: token file " + with_break.string() + ": the token holds a NUL byte or a line break\n"},
        {"larger than any token", {"--token-file", huge.string()}, std::nullopt, 2,
         "velnor-sync-runner: token file " + huge.string() + ": larger than 64 KiB\n"},
        {"empty file", {"--token-file", empty.string()}, std::nullopt, 1, "Token non disponibile (login richiesto)\n"},
        {"empty standard input", {"--token-file", "-"}, "", 1, "Token non disponibile (login richiesto)\n"},
        {"both flags", {"--token", "t", "--token-file", empty.string()}, std::nullopt, 2, "usage"},
        {"file flag twice", {"--token-file", empty.string(), "--token-file", empty.string()}, std::nullopt, 2, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        Runner runner(args, temp.path() / "data", c.input);
        EXPECT_EQ(runner.wait_exit(20s), c.code);
        const std::string error = runner.all_stderr();
        if (c.error == "usage") {
            EXPECT_TRUE(error.starts_with("usage: velnor-sync-runner")) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // No case creates the sync folder "s": every one of them stops before the runner makes it.
    EXPECT_FALSE(fs::exists(temp.path() / "s"));
}

}  // namespace
