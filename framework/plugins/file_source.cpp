/*
 * Sends a local file as a curl mime part by handing curl read and seek callbacks on one descriptor
 * that was opened before the transfer. `open` records the file's size and modification time.
 * `read` serves bytes with pread at the current offset, and `on_seek` only moves that offset. Any
 * read error, early end or fstat mismatch at the end records a reason in `failure_` and aborts the
 * transfer. After an abort, every later read aborts too.
 */
#include "framework/plugins/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "framework/plugins/args.h"

namespace velnor::fw::plugins {

using platform::curl_lib;

std::expected<std::filesystem::path, std::string> file_reference_path(std::string_view reference) {
    std::string text(reference);
    if (text.find('\0') != std::string::npos) return std::unexpected("not a file reference");
    if (text.starts_with("file:")) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
        // Only files of this machine: a URI naming another host is no reference.
        bool local = host == nullptr || std::string_view(host) == "localhost";
        std::filesystem::path out(path ? path : "");
        g_free(path);
        g_free(host);
        if (out.empty() || !local) return std::unexpected("not a file reference");
        return out;
    }
    if (!text.starts_with('/')) return std::unexpected("not a file reference");
    return std::filesystem::path(text);
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lossy_utf8(path.string()), std::strerror(errno)));
    struct stat st {};
    // The descriptor is checked with fstat after opening, so the regular file checked here is the
    // one that will be read. Its size and mtime become the baseline for `unchanged`.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot send {}: not a regular file", lossy_utf8(path.string())));
    }
    return std::unique_ptr<FileSource>(new FileSource(fd, path, st.st_size, st.st_mtim));
}

FileSource::~FileSource() = default;

void FileSource::attach(curl_mimepart* part) {
    curl_lib().mime_data_cb(part, curl_off_t(size_), &FileSource::on_read, &FileSource::on_seek, nullptr, this);
}

size_t FileSource::on_read(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<FileSource*>(self)->read(buffer, size * count);
}

int FileSource::on_seek(void* self, curl_off_t offset, int origin) {
    auto* source = static_cast<FileSource*>(self);
    // Only absolute seeks within 0..size are accepted, for example rewinding to 0 when curl sends
    // the part again.
    if (origin != SEEK_SET || offset < 0 || offset > source->size_) return CURL_SEEKFUNC_CANTSEEK;
    source->offset_ = off_t(offset);
    return CURL_SEEKFUNC_OK;
}

size_t FileSource::read(char* buffer, size_t max) {
    if (failure_) return CURL_READFUNC_ABORT;
    off_t left = size_ - offset_;
    // At the end of the file, curl's final zero is only returned if the file still matches the
    // baseline.
    if (left <= 0) return unchanged() ? 0 : CURL_READFUNC_ABORT;
    size_t want = std::min<size_t>(max, size_t(left));
    ssize_t got;
    do got = pread(fd_.get(), buffer, want, offset_);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(fmt::format("cannot read {}: {}", lossy_utf8(path_.string()), std::strerror(errno)));
    // pread returning 0 before the recorded size means the file has become shorter.
    if (got == 0) return fail(fmt::format("{} changed while it was being sent", lossy_utf8(path_.string())));
    offset_ += got;
    // The last bytes go out only if the file is still the one that was opened.
    if (offset_ == size_ && !unchanged()) return CURL_READFUNC_ABORT;
    return size_t(got);
}

bool FileSource::unchanged() {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
        st.st_mtim.tv_nsec != mtime_.tv_nsec) {
        fail(fmt::format("{} changed while it was being sent", lossy_utf8(path_.string())));
        return false;
    }
    return true;
}

// Only the first reason is kept; later calls just abort again.
size_t FileSource::fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    return CURL_READFUNC_ABORT;
}

}  // namespace velnor::fw::plugins
