#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace velnor::fw {

// Uncompressed 8-bit RGBA, rows top to bottom.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// A new pixbuf holding the image's pixels (caller owns it), or null for an
// empty or inconsistent image.
GdkPixbuf* pixbuf_of(const Image& image);

// True when the display's icon theme (hicolor included) has an icon of this
// name, as it does once the program's package is installed. Main thread;
// false while no display is open.
bool theme_has_icon(const std::string& name);

// What an image from the page's bytes may be: larger than any icon a menu or a
// tray shows, small enough that a hostile file cannot exhaust the program.
inline constexpr uint32_t kMaxImageSide = 1024;
inline constexpr size_t kMaxEncodedImage = 8u << 20;  // bytes of one PNG, SVG, … file
inline constexpr std::chrono::seconds kImageDecodeBudget{5};
inline constexpr uint64_t kImageDecoderMemory = 512u << 20;  // the decoding process's data, in bytes

// Decodes PNG, JPEG, GIF, ICO, SVG and whatever else gdk-pixbuf has a loader
// for into RGBA, in this process. The declared size is judged before any pixel
// is made; of an animation only the first frame is kept. Any thread. No time
// or memory bound beyond the size: use decode_image for the page's bytes.
std::expected<Image, std::string> decode_image_here(std::span<const uint8_t> data);

// The same, in a process of its own that is ended once `budget` has passed or
// when it needs more than kImageDecoderMemory; blocks the calling thread (never
// call it on the main thread). Errors are the texts the page receives.
std::expected<Image, std::string> decode_image(std::span<const uint8_t> data,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace velnor::fw
