#include "src/sync/download.h"

#include "src/sync/display_path.h"

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

namespace velnor::sync {
namespace {

std::string local_time_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string(text, length);
}

}  // namespace

std::filesystem::path conflict_copy_path(const std::filesystem::path& path) {
    return conflict_copy_path(path, std::chrono::system_clock::now());
}

std::filesystem::path conflict_copy_path(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point when) {
    const std::string name = path.has_filename() && path.filename() != ".." && path.filename() != "."
                                 ? path.filename().native()
                                 : std::string{};
    std::string_view stem = name;
    std::string extension;
    // A leading dot (".env") starts the name, not an extension.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = std::string_view(name).substr(0, dot);
        extension = "." + name.substr(dot + 1);
    }
    const auto copy_name = display_text(stem) + " (conflitto " + local_time_text(when) + ")" +
                           display_text(extension);
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return folder / copy_name;
}

std::int64_t file_mtime_secs(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

}  // namespace velnor::sync
