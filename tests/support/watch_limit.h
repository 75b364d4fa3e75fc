#pragma once
// A test that needs a small inotify watch limit runs again in a child
// process inside a user namespace of its own, where the limit is this test's
// alone and the host's is left as it is:
//
//     if (run_with_watch_limit(5) == WatchLimitSide::parent) return;
//     ... the test body, with at most 5 watches ...
//
// In the parent the call waits for the child and takes over its outcome (a
// failure, or a skip with the reason when no user namespace can be had); in
// the child it returns at once. `set_watch_limit` changes the limit in the
// child, as a user raising it would; `set_inotify_instance_limit` the number
// of inotify instances the user may hold there.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velnor::test_support {

enum class WatchLimitSide { parent, child };

inline constexpr const char* kWatchLimitChildVariable = "VELNOR_TEST_IN_WATCH_LIMIT_NAMESPACE";
inline constexpr const char* kWatchLimitFile = "/proc/sys/user/max_inotify_watches";

inline bool write_limit(const char* file, int value) {
    std::ofstream out(file);
    out << value << '\n';
    out.close();
    return static_cast<bool>(out);
}

inline bool set_watch_limit(int watches) { return write_limit(kWatchLimitFile, watches); }

inline bool set_inotify_instance_limit(int instances) {
    return write_limit("/proc/sys/user/max_inotify_instances", instances);
}

namespace detail {

// Between fork and exec only system calls: the parent has threads.
inline bool write_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

struct ChildFailure {
    int step;
    int error;
};

}  // namespace detail

inline WatchLimitSide run_with_watch_limit(int watches) {
    if (std::getenv(kWatchLimitChildVariable)) return WatchLimitSide::child;

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        ADD_FAILURE() << "cannot find the test program: " << ec.message();
        return WatchLimitSide::parent;
    }
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
    const std::string limit = std::to_string(watches) + "\n";
    const std::string marker = std::string(kWatchLimitChildVariable) + "=1";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    envp.push_back(const_cast<char*>(marker.c_str()));
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return WatchLimitSide::parent;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const auto fail = [&](int step) {
            const detail::ChildFailure failure{step, errno};
            [[maybe_unused]] auto ignored = ::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        };
        if (::unshare(CLONE_NEWUSER) != 0) fail(0);
        if (!detail::write_whole("/proc/self/setgroups", "deny\n")) fail(1);
        if (!detail::write_whole("/proc/self/uid_map", uid_map)) fail(2);
        if (!detail::write_whole("/proc/self/gid_map", gid_map)) fail(3);
        if (!detail::write_whole(kWatchLimitFile, limit)) fail(4);
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(5);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return WatchLimitSide::parent;
    }
    detail::ChildFailure failure{};
    const ssize_t got = ::read(report[0], &failure, sizeof failure);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        static const char* const steps[] = {"a user namespace", "setgroups", "a uid map", "a gid map",
                                            "a watch limit of its own", "the test program again"};
        const std::string reason = std::string("no ") + steps[failure.step] + " here (" +
                                   std::strerror(failure.error) + "): the watch limit cannot be made";
        if (failure.step == 5) {
            ADD_FAILURE() << reason;
        } else {
            [&] { GTEST_SKIP() << reason; }();
        }
        return WatchLimitSide::parent;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the test failed in its user namespace with " << watches << " watches (status " << status
                      << "); its output is above";
    }
    return WatchLimitSide::parent;
}

}  // namespace velnor::test_support
