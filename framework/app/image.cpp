#include "framework/app/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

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

}  // namespace velnor::fw
