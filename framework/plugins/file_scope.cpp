#include "framework/plugins/file_scope.h"

#include <system_error>

namespace velnor::fw {

namespace {

std::filesystem::path canonical_or_empty(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? std::filesystem::path() : canonical;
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
    if (canonical.empty()) return false;
    std::lock_guard lock(mutex_);
    return admitted_.contains(canonical);
}

std::shared_ptr<FileScope> run_file_scope() {
    static const auto scope = std::make_shared<FileScope>();
    return scope;
}

}  // namespace velnor::fw
