#pragma once
// The process around the application: its command line and its two ways out.
#include <span>
#include <string>
#include <string_view>

namespace velnor::fw {

// Call first in main(): keeps the command line for the framework.
void process_start(int argc, char** argv);
std::span<const std::string> command_line();
// Started by a WebDriver (flag "--automation").
bool automation_requested();

// Writes `message` and a line break to standard error and ends with code 101.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `code` after flushing the standard streams. Static
// destructors are skipped on purpose: detached tasks may still be running.
[[noreturn]] void end_process(int code);

}  // namespace velnor::fw
