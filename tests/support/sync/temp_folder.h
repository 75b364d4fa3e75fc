#pragma once
// A fresh folder below the system's temporary folder, removed with all it
// holds when the object goes. The prefix names the test that made it, so a
// folder left behind by a killed run says whose it is.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velnor::test_support {

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "velnor-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velnor::test_support
