#pragma once
// Files the user has picked in a dialog during this run. They are admitted to
// the fs plugin although the capability's file scope is empty. Paths are kept
// canonical, so a symlink or ".." spelling of another file is not admitted.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace velnor::fw {

class FileScope {
public:
    void admit(const std::filesystem::path& path);
    bool admits(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> admitted_;
};

// The one scope shared by the dialog and fs plugins of the running program.
std::shared_ptr<FileScope> run_file_scope();

}  // namespace velnor::fw
