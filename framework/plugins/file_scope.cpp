#include "framework/plugins/file_scope.h"

#include <system_error>
#include <vector>

namespace velnor::fw {

namespace {

namespace fs = std::filesystem;

fs::path canonical_or_empty(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? fs::path() : canonical;
}

// The form an admitted file would have, for a path that does not (or no
// longer) exist: its nearest existing folder resolved, the missing names
// after it kept as they are. A last name that is a dangling link is judged
// as the link itself, never as where it points. A "." or ".." after a
// missing name names no file and resolves to nothing.
fs::path resolved_as_far_as_it_exists(const fs::path& path) {
    if (!path.is_absolute()) return {};
    std::vector<fs::path> missing;  // the names below the existing folder, the last one first
    fs::path folder = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        missing.push_back(folder.filename());
        folder = folder.parent_path();
    }
    while (!fs::exists(folder, ec)) {
        fs::path name = folder.filename();
        if (name.empty() || name == "." || name == "..") return {};
        missing.push_back(std::move(name));
        folder = folder.parent_path();
    }
    fs::path resolved = canonical_or_empty(folder);
    if (resolved.empty()) return {};
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved;
}

}  // namespace

void FileScope::admit(const std::filesystem::path& path) {
    auto canonical = canonical_or_empty(path);
    if (canonical.empty()) return;
    std::lock_guard lock(mutex_);
    admitted_.insert(std::move(canonical));
}

bool FileScope::admits(const std::filesystem::path& path) const {
    auto canonical = canonical_or_empty(path);
    if (canonical.empty()) canonical = resolved_as_far_as_it_exists(path);
    if (canonical.empty()) return false;
    std::lock_guard lock(mutex_);
    return admitted_.contains(canonical);
}

std::shared_ptr<FileScope> run_file_scope() {
    static const auto scope = std::make_shared<FileScope>();
    return scope;
}

}  // namespace velnor::fw
