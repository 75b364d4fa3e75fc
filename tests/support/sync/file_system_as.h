#pragma once
// Makes the file system answer as FAT and exFAT do (with the error numbers
// those give) for as long as it lives.
#include <fcntl.h>

#include <cerrno>

#include "platform/system_calls.h"

namespace velnor::test_support {

struct FileSystemLimits {
    bool no_unnamed_files = false;  // O_TMPFILE: EOPNOTSUPP
    bool no_rename_flags = false;   // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE: EINVAL
    bool no_hard_links = false;     // linkat: EPERM
};

constexpr FileSystemLimits kFatLike{.no_unnamed_files = true, .no_rename_flags = true, .no_hard_links = true};

inline platform::SystemCalls calls_limited_to(FileSystemLimits limits) {
    const auto& real = platform::real_system_calls();
    platform::SystemCalls calls;
    if (limits.no_unnamed_files) {
        calls.openat = [&real](int dir, const char* path, int flags, mode_t mode) {
            if ((flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return real.openat(dir, path, flags, mode);
        };
    }
    if (limits.no_rename_flags) {
        calls.renameat2 = [&real](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
            if (flags != 0) {
                errno = EINVAL;
                return -1;
            }
            return real.renameat2(from_dir, from, to_dir, to, flags);
        };
    }
    if (limits.no_hard_links) {
        calls.linkat = [](int, const char*, int, const char*, int) {
            errno = EPERM;
            return -1;
        };
    }
    return calls;
}

class FileSystemAs {
public:
    explicit FileSystemAs(FileSystemLimits limits) : override_(calls_limited_to(limits)) {}

private:
    platform::SystemCallsOverride override_;
};

}  // namespace velnor::test_support
