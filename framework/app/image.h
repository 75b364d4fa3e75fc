#pragma once
#include <cstdint>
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

}  // namespace velnor::fw
