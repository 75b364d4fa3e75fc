// digest_file against real files being rewritten beside it.
#include "src/sync/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/sync/temp_folder.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;

using StampKey = std::tuple<ino_t, std::int64_t, std::int64_t>;

StampKey key_of(const FileStamp& stamp) { return {stamp.inode, stamp.mtime_sec, stamp.mtime_nsec}; }

void put(const fs::path& path, int flags, const std::string& bytes, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (sync) ::fsync(fd);
    ::close(fd);
}

// An editor saves by a rename, then rewrites the file in place (truncate,
// write). A truncation shows the new size before the new modification time;
// a digest taken in between must not pair the empty content with the stamp
// of the saved version, or the file looks as if it had long been empty.
TEST(DigestFile, AnEmptyReadNeverCarriesTheStampOfTheVersionBeforeIt) {
    const test_support::TempFolder dir("velnor-digest");
    const fs::path path = dir.path() / "f.txt", beside = dir.path() / ".f.txt.new";
    const std::string saved(2000, 's');
    put(path, O_CREAT | O_TRUNC, saved, true);

    std::mutex mutex;
    std::set<StampKey> saved_stamps;
    std::vector<FileDigest> empty_reads;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto digest = digest_file(path);
            if (digest && digest->size == 0) {
                std::lock_guard lock(mutex);
                empty_reads.push_back(*digest);
            }
        }
    });
    for (int i = 0; i < 400; ++i) {
        ASSERT_NO_FATAL_FAILURE(put(beside, O_CREAT | O_TRUNC, saved, true));
        ASSERT_EQ(::rename(beside.c_str(), path.c_str()), 0);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        {
            std::lock_guard lock(mutex);
            saved_stamps.insert(key_of(stamp_of(status)));
        }
        ASSERT_NO_FATAL_FAILURE(put(path, O_TRUNC, "y", false));
    }
    done = true;
    reader.join();

    int stale = 0;
    for (const auto& digest : empty_reads) stale += saved_stamps.contains(key_of(digest.stamp));
    EXPECT_EQ(stale, 0) << "of " << empty_reads.size() << " empty reads";
}

}  // namespace
}  // namespace velnor::sync
