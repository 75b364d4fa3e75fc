/*
 * Hashes a file while checking that it held still during the read. digest_file opens the path
 * without blocking and checks its type. It then runs read_once up to three times, until the stamp
 * taken before a read matches the settled stamp taken after it. read_once rewinds, feeds
 * kTransferChunk pieces to Sha256, and records when its read began.
 */
#include "src/sync/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"
#include "src/sync/hash.h"

namespace velnor::sync {
namespace {

constexpr int kReadAttempts = 3;

std::unexpected<base::Error> read_error(int error) {
    return std::unexpected(base::Error::os(error, "read: " + std::system_category().message(error)));
}

base::Result<FileDigest> read_once(int fd, char* buffer) {
    // The clock is read before any byte, so read_at never falls after part of the content was
    // read.
    const auto read_at = std::chrono::system_clock::now();
    // A retry reuses the same descriptor, which the previous read and settled_file_stamp left at
    // the end.
    if (::lseek(fd, 0, SEEK_SET) != 0) return read_error(errno);
    Sha256 hasher;
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, kTransferChunk);
        // A read cut short by a signal is simply retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_error(errno);
        if (got == 0) break;
        hasher.update(std::string_view(buffer, static_cast<std::size_t>(got)));
        size += static_cast<std::uint64_t>(got);
    }
    auto hash = hasher.finish();
    if (!hash) return std::unexpected("hash: " + hash.error());
    auto stamp = settled_file_stamp(fd);
    if (!stamp) return read_error(errno);
    return FileDigest{std::move(*hash), size, *stamp, read_at};
}

}  // namespace

base::Result<FileDigest> digest_file(const std::filesystem::path& path, Links links) {
    // Without O_NONBLOCK a FIFO put at the path would hold the task for ever.
    const int no_follow = links == Links::not_followed ? O_NOFOLLOW : 0;
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
    if (file.get() < 0) return read_error(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return read_error(errno);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return std::unexpected(base::Error(base::ErrorKind::file_system, "read: not a regular file"));
    // One buffer serves every attempt.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kTransferChunk);
    base::Result<FileDigest> digest;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const auto before = file_stamp(file.get());
        if (!before) return read_error(errno);
        digest = read_once(file.get(), buffer.get());
        // An error ends the loop at once; a success counts only if the stamp and the byte count
        // both match the stamp taken before.
        if (!digest || (digest->stamp == *before && digest->size == static_cast<std::uint64_t>(before->size)))
            return digest;
    }
    // After three unstable reads, the last digest is returned anyway.
    return digest;
}

}  // namespace velnor::sync
