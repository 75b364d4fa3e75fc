#include "src/sync/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velnor-download-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds, int flags = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0);
}

// 2026-03-04 05:06:07 UTC, shown in a fixed zone one hour east of UTC.
class ConflictCopyName : public testing::TestWithParam<std::pair<const char*, const char*>> {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
    }
    static constexpr auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 900ms;
};

TEST_P(ConflictCopyName, KeepsStemAndExtensionAroundLocalTime) {
    const auto [path, expected] = GetParam();
    EXPECT_EQ(conflict_copy_path(path, when).native(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConflictCopyName,
    testing::Values(
        std::pair{"/s/report.final.pdf", "/s/report.final (conflitto 20260304-060607).pdf"},
        std::pair{"/s/README", "/s/README (conflitto 20260304-060607)"},
        std::pair{"/s/.env", "/s/.env (conflitto 20260304-060607)"},
        std::pair{"/s/notes.", "/s/notes (conflitto 20260304-060607)."},
        std::pair{"/s/d/..foo", "/s/d/. (conflitto 20260304-060607).foo"},
        std::pair{"README.md", "./README (conflitto 20260304-060607).md"},
        std::pair{"/s/r\xff\xe2\x82.t\xc3", "/s/r\xef\xbf\xbd\xef\xbf\xbd (conflitto 20260304-060607).t\xef\xbf\xbd"}));

TEST(ConflictCopyNow, UsesTheCurrentTime) {
    const auto before = std::chrono::system_clock::now();
    const auto copy = conflict_copy_path("/s/a.txt");
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(copy == conflict_copy_path("/s/a.txt", before) || copy == conflict_copy_path("/s/a.txt", after))
        << copy;
}

TEST(FileMtimeSecs, WholeSecondsLinksFollowedZeroWhenUnknown) {
    TempFolder dir;
    const auto file = dir.path() / "f.txt";
    write_file(file, "x");
    set_mtime(file, 1234567890, 999'000'000);
    EXPECT_EQ(file_mtime_secs(file), 1234567890);

    const auto link = dir.path() / "link";
    fs::create_symlink(file, link);
    set_mtime(link, 1000, 0, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(file_mtime_secs(link), 1234567890);

    const auto old = dir.path() / "old.txt";
    write_file(old, "y");
    set_mtime(old, -100, 0);
    EXPECT_EQ(file_mtime_secs(old), 0);

    EXPECT_EQ(file_mtime_secs(dir.path() / "missing"), 0);
    fs::remove(file);
    EXPECT_EQ(file_mtime_secs(link), 0);
}

}  // namespace
}  // namespace velnor::sync
