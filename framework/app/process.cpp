/*
 * Keeps the command line in a function-local vector and ends the process either plainly or after
 * printing a message. command_line and automation_requested see an empty list until process_start
 * has filled it.
 */
#include "framework/app/process.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace velnor::fw {

namespace {
std::vector<std::string>& arguments() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void process_start(int argc, char** argv) { arguments().assign(argv, argv + argc); }

std::span<const std::string> command_line() { return arguments(); }

bool automation_requested() {
    auto args = command_line();
    // Index 0 holds the program's own path, so only the arguments after it are searched.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--automation") return true;
    return false;
}

void fatal(std::string_view message) {
    // Standard output is flushed first so that anything printed earlier appears before the message
    // when both streams go to the same place.
    std::fflush(stdout);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    end_process(101);
}

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace velnor::fw
