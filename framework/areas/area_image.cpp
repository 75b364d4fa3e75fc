// plugin:image: images the page makes live in its resource table as RGBA
// bytes. Files (the page's bytes, or a file it may read) are decoded on a task
// of their own in a bounded decoding process (framework/app/image.h), so the
// main thread never waits for a decoder; at most kMaxPendingBytes of files
// wait to be decoded at once, and a few decoders run side by side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <semaphore>

#include "framework/areas/table_area.h"
#include "framework/invoke/call_value.h"
#include "framework/plugins/file_scope.h"
#include "framework/plugins/file_source.h"
#include "framework/plugins/path_scope.h"
#include "runtime/spawn.h"

namespace velnor::fw {

PageResources& page_resources() {
    static PageResources resources;
    return resources;
}

namespace {

constexpr size_t kMaxPendingBytes = 4 * kMaxEncodedImage;
// Even an empty file counts this much, so the waiting calls (each on a thread
// of its own) stay few.
constexpr size_t kLeastPending = 256 * 1024;
constexpr std::ptrdiff_t kDecodersAtOnce = 2;

std::unexpected<std::string> bad(std::string why) { return std::unexpected("invalid image: " + std::move(why)); }

std::expected<Image, std::string> image_from(const Json& width, const Json& height, const Json& rgba) {
    auto whole = [](const Json& v) { return v.is_number_integer() && v.get<int64_t>() >= 0; };
    if (!whole(width) || !whole(height)) return bad("width and height must be whole numbers");
    uint64_t w = width.get<uint64_t>(), h = height.get<uint64_t>();
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide)
        return bad("width and height must be 1 to " + std::to_string(kMaxImageSide));
    if (page_bytes_count(rgba) != w * h * 4) return bad("rgba must hold width × height × 4 bytes");
    auto pixels = page_bytes(rgba);
    if (!pixels) return bad("rgba holds bytes 0 to 255");
    return Image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::move(*pixels)};
}

// A member of the page's object, read without a copy of it.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::expected<Image, std::string> image_of(const Json& data) {
    if (!data.is_object()) return bad("expected {width, height, rgba}");
    return image_from(member(data, "width"), member(data, "height"), member(data, "rgba"));
}

InvokeResult keep(Image image) {
    auto& res = page_resources();
    res.entries[++res.next] = std::move(image);
    return res.next;
}

// Bytes of files waiting for a decoder or being decoded; a page that sends
// more at once is refused instead of holding the program's memory.
class DecodingBudget {
public:
    static std::optional<DecodingBudget> take(size_t bytes) {
        bytes = std::max(bytes, kLeastPending);
        size_t now = pending().load();
        do {
            if (now + bytes > kMaxPendingBytes) return std::nullopt;
        } while (!pending().compare_exchange_weak(now, now + bytes));
        return DecodingBudget(bytes);
    }
    DecodingBudget(DecodingBudget&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    DecodingBudget& operator=(DecodingBudget&&) = delete;
    ~DecodingBudget() { pending() -= bytes_; }

private:
    explicit DecodingBudget(size_t bytes) : bytes_(bytes) {}
    static std::atomic<size_t>& pending() {
        static std::atomic<size_t> bytes{0};
        return bytes;
    }
    size_t bytes_;
};

std::string busy() {
    return "cannot decode the image: more than " + std::to_string(kMaxPendingBytes >> 20) +
           " MiB of images are being decoded already";
}

std::unexpected<std::string> too_big() { return std::unexpected(std::string("cannot decode the image: its data must be at most 8 MiB")); }

// One decoder at a time per slot, waiting no longer than the call's deadline.
std::expected<Image, std::string> decode_in_turn(std::span<const uint8_t> data,
                                                 std::chrono::steady_clock::time_point deadline) {
    // Never destroyed: tasks may still use it while the program ends.
    static auto* slots = new std::counting_semaphore<kDecodersAtOnce>(kDecodersAtOnce);
    if (!slots->try_acquire_until(deadline))
        return std::unexpected("cannot decode the image: it takes longer than " +
                               std::to_string(kImageDecodeBudget.count()) + " s");
    auto image = decode_image(data, deadline);
    slots->release();
    return image;
}

// The decoded image joins the page's resources on the main thread.
void answer(PluginHost& host, std::expected<Image, std::string> image, Reply reply) {
    if (!image) return reply(std::unexpected(Json(image.error())));
    host.run_on_main([image = std::move(*image), reply = std::move(reply)]() mutable { reply(keep(std::move(image))); });
}

std::expected<std::vector<uint8_t>, std::string> bytes_of(const Json& bytes) {
    auto data = page_bytes(bytes);
    if (!data) return std::unexpected("invalid args `bytes` for command `from_bytes`");
    return std::move(*data);
}

// The file's bytes, if it is a regular file no larger than an image may be; a
// pipe or a device put in a picked file's place is not waited on.
std::expected<std::vector<uint8_t>, std::string> read_image_file(const std::filesystem::path& file, std::string_view shown) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected("failed to open file at path: " + std::string(shown) + ": " + std::strerror(errno));
    struct stat st {};
    std::vector<uint8_t> data;
    std::expected<std::vector<uint8_t>, std::string> out = std::unexpected(std::string());
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out = std::unexpected("failed to open file at path: " + std::string(shown) + ": not a file");
    } else if (size_t(st.st_size) > kMaxEncodedImage) {
        out = too_big();
    } else {
        uint8_t buffer[64 * 1024];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) data.insert(data.end(), buffer, buffer + n);
            if (data.size() > kMaxEncodedImage) break;  // it grew since it was measured
        }
        if (n < 0) out = std::unexpected("failed to read file at path: " + std::string(shown) + ": " + std::strerror(errno));
        else if (data.size() > kMaxEncodedImage) out = too_big();
        else out = std::move(data);
    }
    close(fd);
    return out;
}

class ImageArea final : public Plugin {
public:
    std::string_view name() const override { return "image"; }

    void invoke(PluginHost& host, InvokeRequest request, Reply reply) override {
        if (request.command == "from_bytes") return from_bytes(host, std::move(request), std::move(reply));
        if (request.command == "from_path") return from_path(host, std::move(request), std::move(reply));
        table_.invoke(host, std::move(request), std::move(reply));
    }

private:
    static void from_bytes(PluginHost& host, InvokeRequest request, Reply reply) {
        const auto deadline = std::chrono::steady_clock::now() + kImageDecodeBudget;
        auto it = request.args.find("bytes");
        const auto count = it == request.args.end() ? std::nullopt : page_bytes_count(*it);
        if (!count) return reply(std::unexpected(Json("invalid args `bytes` for command `from_bytes`")));
        if (*count > kMaxEncodedImage) return reply(std::unexpected(Json(too_big().error())));
        auto budget = DecodingBudget::take(*count);
        if (!budget) return reply(std::unexpected(Json(busy())));
        runtime::spawn([&host, bytes = std::move(*it), budget = std::move(*budget), deadline, reply]() mutable {
            auto data = bytes_of(bytes);
            bytes = Json();
            if (!data) return reply(std::unexpected(Json(data.error())));
            answer(host, decode_in_turn(*data, deadline), std::move(reply));
        });
    }

    // Within the file scope of plugin:fs, and with its texts: a file the user
    // picked or dropped this run, or one the fs scope admits.
    static void from_path(PluginHost& host, InvokeRequest request, Reply reply) {
        const auto deadline = std::chrono::steady_clock::now() + kImageDecodeBudget;
        auto path = plugins::string_arg(request, "path");
        if (!path) return reply(std::unexpected(Json(path.error())));
        if (path->starts_with("file:")) {
            auto local = plugins::file_reference_path(*path);
            if (!local) return reply(std::unexpected(Json(plugins::path_refusal(plugins::lossy_utf8(*path)))));
            *path = local->string();
        }
        auto canonical = plugins::canonical_path(*path);
        if (!canonical) return reply(std::unexpected(Json(canonical.error())));
        const Scope scope = static_cast<AppCore&>(host).context.authority.global_scope("fs");
        const bool denied = plugins::path_admitted(Scope{scope.deny, {}}, *canonical);
        if (denied || !(plugins::path_admitted(scope, *canonical) || run_file_scope()->admits(*canonical)))
            return reply(std::unexpected(Json(plugins::path_refusal(*path))));
        std::error_code ec;
        const auto size = std::filesystem::file_size(*canonical, ec);
        if (!ec && size > kMaxEncodedImage) return reply(std::unexpected(Json(too_big().error())));
        auto budget = DecodingBudget::take(ec ? kMaxEncodedImage : size_t(size));
        if (!budget) return reply(std::unexpected(Json(busy())));
        runtime::spawn([&host, file = *canonical, shown = *path, budget = std::move(*budget), deadline, reply]() mutable {
            auto data = read_image_file(file, shown);
            if (!data) return reply(std::unexpected(Json(data.error())));
            answer(host, decode_in_turn(*data, deadline), std::move(reply));
        });
    }

    // None (nullptr) when the page made no image of that rid.
    static std::expected<const Image*, std::string> lookup(const InvokeRequest& r) {
        auto& res = page_resources();
        auto it = res.entries.find(static_cast<uint64_t>(TRY(integer_arg(r, "rid", 0))));
        if (it == res.entries.end()) return nullptr;
        return &it->second;
    }

    TableArea table_{"image", std::map<std::string, Handler>{
        // Refused at once when it cannot be shown, not where it is used.
        {"new", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             Json width = TRY(integer_arg(r, "width", 0)), height = TRY(integer_arg(r, "height", 0));
             const Json* rgba = argument(r, "rgba");
             if (rgba && !page_bytes_count(*rgba)) return fail(plugins::invalid_argument(r.command, "rgba", "expected an array"));
             auto image = image_from(width, height, rgba ? *rgba : Json::array());
             if (!image) return fail(image.error());
             return keep(std::move(*image));
         }},
        {"rgba", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             const Image* image = TRY(lookup(r));
             if (!image) return fail("image not found");
             return Json(image->rgba);
         }},
        {"size", [](AppCore&, const InvokeRequest& r) -> InvokeResult {
             const Image* image = TRY(lookup(r));
             if (!image) return fail("image not found");
             return Json{{"width", image->width}, {"height", image->height}};
         }},
    }};
};

}  // namespace

std::expected<std::optional<Image>, std::string> image_arg(const Json& value) {
    if (value.is_null()) return std::optional<Image>{};
    if (value.is_number_unsigned()) {
        auto& res = page_resources();
        auto it = res.entries.find(value.get<uint64_t>());
        if (it == res.entries.end()) return std::unexpected("no image with rid " + std::to_string(value.get<uint64_t>()));
        return std::optional<Image>(it->second);
    }
    auto image = image_of(value);
    if (!image) return std::unexpected(image.error());
    return std::optional<Image>(std::move(*image));
}

PluginPtr make_image_area() { return std::make_unique<ImageArea>(); }

}  // namespace velnor::fw
