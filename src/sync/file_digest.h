#pragma once
// SHA-256 of a local file, read in pieces so that memory stays small
// whatever the file's size, with the stamp the file had while it was read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "src/sync/file_stamp.h"

namespace velnor::sync {

struct FileDigest {
    std::string hash;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    FileStamp stamp;
    // When the read that gave `hash` began: the file stood still from its
    // modification time until at least then.
    std::chrono::system_clock::time_point read_at;
};

enum class Links { followed, not_followed };

// A file that changes while it is read is read again, a few times at most;
// the digest is then of the bytes read last. Errors are "read: {}" (kind
// `file_system`, with the errno where a call failed); a FIFO,
// socket or device is "read: not a regular file" and is not opened for reading.
// With `Links::not_followed` a link at the path is not opened ("read: Too many
// levels of symbolic links"), also one put there after a look at the path.
base::Result<FileDigest> digest_file(const std::filesystem::path& path, Links links = Links::followed);

// The piece size of every read and write of a content.
inline constexpr std::size_t kTransferChunk = 256 * 1024;

}  // namespace velnor::sync
