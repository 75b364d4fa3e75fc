#pragma once
// The system calls whose answers differ between machines and file systems
// (a watch limit, a lost event queue, a folder that will not open, a volume
// without unnamed files, rename flags or hard links), behind one table, so
// that a test can make them answer as such a machine would. The code that
// makes these calls goes through `sys()`; everything else calls the system
// directly.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velnor::platform {

struct SystemCalls {
    std::function<int(int fd, const char* path, std::uint32_t mask)> inotify_add_watch;
    std::function<ssize_t(int fd, void* buffer, std::size_t size)> read;
    std::function<int(int dir, const char* path, int flags, mode_t mode)> openat;
    std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> renameat2;
    std::function<int(int from_dir, const char* from, int to_dir, const char* to, int flags)> linkat;
};

// The table in force.
const SystemCalls& sys();
// The system's own calls, for an override to hand on to.
const SystemCalls& real_system_calls();

// For tests: while it lives, its entries replace those in force (an empty
// entry keeps the one in force). Made before and ended after every thread
// that makes the calls; overrides nest.
class SystemCallsOverride {
public:
    explicit SystemCallsOverride(SystemCalls replacement);
    ~SystemCallsOverride();
    SystemCallsOverride(const SystemCallsOverride&) = delete;
    SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;

private:
    SystemCalls table_;
    const SystemCalls* previous_;
};

}  // namespace velnor::platform
