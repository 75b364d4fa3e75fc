// Images as RGBA bytes, and the decoding of the page's image files.
//
// A file is decoded in a short-lived copy of this program started with
// kDecoderFlag: it may be a bomb (a tiny file declaring a huge size, an
// SVG whose filters or embedded images take minutes and gigabytes), and a
// loader inside this process could be neither stopped nor bounded. The copy
// has a data limit, is ended at the deadline, and answers on a socket:
//   'I' width height (uint32 each) and width × height × 4 bytes, or
//   'E' and the error text.
#include "framework/app/image.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "base/unique_fd.h"
#include "framework/app/gobject_ptr.h"
#include "framework/app/process.h"

extern char** environ;

namespace velnor::fw {

GdkPixbuf* pixbuf_of(const Image& image) {
    if (image.width == 0 || image.rgba.size() != size_t{image.width} * image.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

bool theme_has_icon(const std::string& name) {
    GdkScreen* screen = gdk_screen_get_default();  // none before the display is open
    if (name.empty() || !screen) return false;
    return gtk_icon_theme_has_icon(gtk_icon_theme_get_for_screen(screen), name.c_str());
}

namespace {

std::unexpected<std::string> undecodable(std::string why) {
    return std::unexpected("cannot decode the image: " + std::move(why));
}

constexpr std::string_view kDecoderFlag = "--velnor-decode-image";

std::string side_limit() { return "width and height must be 1 to " + std::to_string(kMaxImageSide); }

struct LoadWatch {
    bool too_large = false;
};

// The loaders announce the declared size before they make any pixel; a size
// of zero makes them give up there.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    if (width >= 1 && height >= 1 && width <= int(kMaxImageSide) && height <= int(kMaxImageSide)) return;
    static_cast<LoadWatch*>(data)->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Small pieces, so that an animation stops after its first frame and a
// refused size stops the feeding soon.
constexpr size_t kFeed = 16 * 1024;

}  // namespace

std::expected<Image, std::string> decode_image_here(std::span<const uint8_t> data) {
    if (data.size() > kMaxEncodedImage) return undecodable("its data must be at most 8 MiB");
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    LoadWatch watch;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &watch);
    GError* error = nullptr;
    bool written = true, first_frame_only = false;
    for (size_t at = 0; written && at < data.size() && !watch.too_large; at += kFeed) {
        written = gdk_pixbuf_loader_write(loader.get(), data.data() + at, std::min(kFeed, data.size() - at), &error);
        GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader.get());
        if (written && animation && !gdk_pixbuf_animation_is_static_image(animation)) {
            first_frame_only = true;
            break;
        }
    }
    // Closed in every case: an open loader complains when it is freed.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written && !error ? &error : nullptr);
    std::string why = error ? error->message : "not an image";
    g_clear_error(&error);
    if (watch.too_large) return undecodable(side_limit());
    GdkPixbuf* decoded = written && (closed || first_frame_only) ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!decoded) return undecodable(why);
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                                 : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!rgba) return undecodable("not enough memory");
    const int w = gdk_pixbuf_get_width(rgba.get()), h = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    if (w <= 0 || h <= 0 || w > int(kMaxImageSide) || h > int(kMaxImageSide)) return undecodable(side_limit());
    Image image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    image.rgba.reserve(size_t(w) * h * 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    for (int y = 0; y < h; ++y)
        image.rgba.insert(image.rgba.end(), pixels + size_t(y) * stride, pixels + size_t(y) * stride + size_t(w) * 4);
    return image;
}

namespace {

bool write_all(int fd, const void* data, size_t size) {
    auto* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// Ends the child at the deadline and always reaps it: nothing else here would.
class DecoderProcess {
public:
    static std::expected<DecoderProcess, std::string> start() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return std::unexpected(std::string("no socket for the decoder: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        // Whatever a loader says goes nowhere: it is no message of this program.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::string name = "velnor-image-decoder", flag(kDecoderFlag);
        char* argv[] = {name.data(), flag.data(), nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (spawned != 0) {
            close(ends[0]);
            return std::unexpected(std::string("cannot start the decoder: ") + std::strerror(spawned));
        }
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        return DecoderProcess(pid, ends[0]);
    }

    DecoderProcess(DecoderProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)), fd_(std::move(other.fd_)) {}
    DecoderProcess& operator=(DecoderProcess&&) = delete;
    ~DecoderProcess() {
        fd_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

    // Sends `data` and collects the answer, up to `max_answer` bytes.
    enum class Outcome { Answered, TimedOut, TooLong };
    Outcome exchange(std::span<const uint8_t> data, std::string& answer, size_t max_answer,
                     std::chrono::steady_clock::time_point deadline) {
        size_t sent = 0;
        bool sending = true;
        if (data.empty()) sending = stop_sending();
        char buffer[64 * 1024];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Outcome::TimedOut;
            pollfd p{fd_.get(), short(POLLIN | (sending ? POLLOUT : 0)), 0};
            if (poll(&p, 1, int(std::min<long long>(left.count() + 1, 1000))) < 0 && errno != EINTR) return Outcome::TimedOut;
            if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += size_t(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == data.size()) sending = stop_sending();
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(fd_.get(), buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Outcome::Answered;
                if (n > 0) answer.append(buffer, size_t(n));
                if (answer.size() > max_answer) return Outcome::TooLong;
            }
        }
    }

    // Waits for the child's end; its wait status.
    int finish() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    DecoderProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    bool stop_sending() {
        shutdown(fd_.get(), SHUT_WR);
        return false;
    }

    pid_t pid_;
    base::UniqueFd fd_;
};

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const uint8_t> data,
                                               std::chrono::steady_clock::time_point deadline) {
    if (data.size() > kMaxEncodedImage) return undecodable("its data must be at most 8 MiB");
    auto process = DecoderProcess::start();
    if (!process) return undecodable(process.error());
    std::string answer;
    const size_t max_answer = 9 + size_t{kMaxImageSide} * kMaxImageSide * 4 + 4096;
    auto outcome = process->exchange(data, answer, max_answer, deadline);
    const auto too_slow = [] {
        return undecodable("it takes longer than " + std::to_string(kImageDecodeBudget.count()) + " s");
    };
    if (outcome == DecoderProcess::Outcome::TimedOut) return too_slow();
    if (outcome == DecoderProcess::Outcome::TooLong) return undecodable("the decoder gave too much");
    const int status = process->finish();
    // A decoder on several threads spends its processor time before the clock's.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return too_slow();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
        return undecodable("the decoder ended without an image (it may need more than " +
                           std::to_string(kImageDecoderMemory >> 20) + " MiB)");
    if (answer[0] == 'E') return std::unexpected(answer.substr(1));
    uint32_t size[2] = {0, 0};
    if (answer[0] != 'I' || answer.size() < 9) return undecodable("the decoder's answer is garbled");
    std::memcpy(size, answer.data() + 1, sizeof size);
    if (size[0] < 1 || size[1] < 1 || size[0] > kMaxImageSide || size[1] > kMaxImageSide ||
        answer.size() != 9 + size_t{size[0]} * size[1] * 4)
        return undecodable("the decoder's answer is garbled");
    Image image{size[0], size[1], std::vector<uint8_t>(answer.begin() + 9, answer.end())};
    return image;
}

namespace {

[[noreturn]] void run_decoder() {
    // Gone with the program, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit cpu{static_cast<rlim_t>(kImageDecodeBudget.count() + 1), static_cast<rlim_t>(kImageDecodeBudget.count() + 2)};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__)
    // Not under AddressSanitizer, whose shadow memory counts as data.
    rlimit data_limit{kImageDecoderMemory, kImageDecoderMemory};
    setrlimit(RLIMIT_DATA, &data_limit);
#endif
    std::vector<uint8_t> input;
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.insert(input.end(), buffer, buffer + n);
        if (input.size() > kMaxEncodedImage) break;
    }
    auto image = decode_image_here(input);
    bool told;
    if (image) {
        const uint32_t size[2] = {image->width, image->height};
        told = write_all(1, "I", 1) && write_all(1, size, sizeof size) && write_all(1, image->rgba.data(), image->rgba.size());
    } else {
        told = write_all(1, "E", 1) && write_all(1, image.error().data(), image.error().size());
    }
    end_process(told ? 0 : 1);
}

bool started_as_decoder() {
    // Plain calls: this runs before the C++ run time of the program is set up.
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[256];
    ssize_t n = read(fd, line, sizeof line);
    close(fd);
    if (n <= 0) return false;
    const std::string_view args(line, size_t(n));
    const auto first_end = args.find('\0');
    return first_end != std::string_view::npos && args.substr(first_end + 1) == std::string(kDecoderFlag) + '\0';
}

// Before main() and before anything else of whichever program links this
// (the application or a test), so the copy never becomes a second program.
[[gnu::constructor]] void decoder_entry() {
    if (started_as_decoder()) run_decoder();
}

}  // namespace

}  // namespace velnor::fw
