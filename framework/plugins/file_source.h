#pragma once
// A file the user picked or dropped, sent as a form part straight from disk on
// the transfer's own thread, so neither the main thread nor the page ever holds
// its bytes. The file is opened once, before the transfer; when it changes
// while it is being sent (shorter, longer, rewritten) the transfer fails
// instead of carrying a mix of two versions.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/curl_handles.h"

namespace velnor::fw::plugins {

// The local path a page's file reference names: an absolute path, or a
// "file:" URI (exact for names that are not UTF-8).
std::expected<std::filesystem::path, std::string> file_reference_path(std::string_view reference);

class FileSource {
public:
    static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::filesystem::path& path);
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Makes this file the content of `part`; the source must outlive the mime.
    void attach(curl_mimepart* part);

    // Set once a read found the file changed or unreadable.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    FileSource(int fd, std::filesystem::path path, off_t size, struct timespec mtime)
        : fd_(fd), path_(std::move(path)), size_(size), mtime_(mtime) {}

    static size_t on_read(char* buffer, size_t size, size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    size_t read(char* buffer, size_t max);
    bool unchanged();
    size_t fail(std::string why);

    base::UniqueFd fd_;
    std::filesystem::path path_;
    off_t size_;
    struct timespec mtime_;
    off_t offset_ = 0;
    std::optional<std::string> failure_;
};

}  // namespace velnor::fw::plugins
