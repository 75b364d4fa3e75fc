// plugin:image: images the page makes live in its resource table as data.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "framework/areas/table_area.h"

namespace velnor::fw {

PageResources& page_resources() {
    static PageResources resources;
    return resources;
}

namespace {

// Larger than any icon a menu or a tray shows; the page's bytes travel as JSON.
constexpr uint64_t kMaxSide = 1024;

std::expected<Image, std::string> image_of(const Json& data) {
    auto bad = [](std::string why) { return std::unexpected("invalid image: " + std::move(why)); };
    if (!data.is_object()) return bad("expected {width, height, rgba}");
    Json width = data.value("width", Json(nullptr)), height = data.value("height", Json(nullptr));
    auto whole = [](const Json& v) { return v.is_number_integer() && v.get<int64_t>() >= 0; };
    if (!whole(width) || !whole(height)) return bad("width and height must be whole numbers");
    uint64_t w = width.get<uint64_t>(), h = height.get<uint64_t>();
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
        return bad("width and height must be 1 to " + std::to_string(kMaxSide));
    const Json& rgba = data.value("rgba", Json(nullptr));
    if (!rgba.is_array() || rgba.size() != w * h * 4) return bad("rgba must hold width × height × 4 bytes");
    Image image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    image.rgba.reserve(rgba.size());
    for (const auto& byte : rgba) {
        if (!whole(byte) || byte.get<uint64_t>() > 255) return bad("rgba holds bytes 0 to 255");
        image.rgba.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
    }
    return image;
}

// PNG, JPEG, ICO and whatever else gdk-pixbuf has a loader for, as RGBA.
std::expected<Image, std::string> decode(const std::vector<guchar>& data) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error);
    // Closed in every case: an open loader complains when it is freed.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::string why = error ? error->message : "not an image";
    g_clear_error(&error);
    if (!decoded) {
        g_object_unref(loader);
        return std::unexpected("cannot decode the image: " + why);
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded) ? g_object_ref(decoded) : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
    if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) > kMaxSide || static_cast<uint64_t>(h) > kMaxSide) {
        g_object_unref(rgba);
        return std::unexpected("cannot decode the image: width and height must be 1 to " + std::to_string(kMaxSide));
    }
    Image image{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    image.rgba.reserve(size_t(w) * h * 4);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < h; ++y) image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + w * 4);
    g_object_unref(rgba);
    return image;
}

}  // namespace

std::expected<std::optional<Image>, std::string> image_arg(const Json& value) {
    if (value.is_null()) return std::optional<Image>{};
    if (value.is_number_unsigned()) {
        auto& res = page_resources();
        auto it = res.entries.find(value.get<uint64_t>());
        if (it == res.entries.end() || !it->second.contains("width"))
            return std::unexpected("no image with rid " + std::to_string(value.get<uint64_t>()));
        auto image = image_of(it->second);
        if (!image) return std::unexpected(image.error());
        return std::optional<Image>(std::move(*image));
    }
    auto image = image_of(value);
    if (!image) return std::unexpected(image.error());
    return std::optional<Image>(std::move(*image));
}

PluginPtr make_image_area() {
    auto add = [](Json value) -> InvokeResult {
        auto& res = page_resources();
        res.entries[++res.next] = std::move(value);
        return res.next;
    };
    auto lookup = [](const InvokeRequest& r) -> std::optional<Json> {
        auto& res = page_resources();
        auto it = res.entries.find(static_cast<uint64_t>(integer_arg(r, "rid", 0)));
        if (it == res.entries.end() || !it->second.contains("width")) return std::nullopt;
        return it->second;
    };
    return std::make_unique<TableArea>("image", std::map<std::string, Handler>{
        {"new", [add](AppCore&, const InvokeRequest& r) -> InvokeResult {
             return add({{"width", integer_arg(r, "width", 0)}, {"height", integer_arg(r, "height", 0)},
                         {"rgba", array_arg(r, "rgba")}});
         }},
        {"from_bytes", [add](AppCore&, const InvokeRequest& r) -> InvokeResult {
             const Json& bytes = r.args.value("bytes", Json(nullptr));
             if (!bytes.is_array()) return fail("invalid args `bytes` for command `from_bytes`");
             std::vector<guchar> data;
             data.reserve(bytes.size());
             for (const auto& b : bytes) {
                 if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return fail("invalid args `bytes` for command `from_bytes`");
                 data.push_back(static_cast<guchar>(b.get<uint64_t>()));
             }
             auto image = decode(data);
             if (!image) return fail(image.error());
             Json rgba(image->rgba);
             return add({{"width", image->width}, {"height", image->height}, {"rgba", std::move(rgba)}});
         }},
        // The fs plugin's scope decides which files the page reads; a path here would go around it.
        {"from_path", [](AppCore&, const InvokeRequest&) -> InvokeResult {
             return fail("plugin:image|from_path is not available on this platform: read the file with plugin:fs|read_file "
                         "and use plugin:image|from_bytes");
         }},
        {"rgba", [lookup](AppCore&, const InvokeRequest& r) -> InvokeResult {
             auto image = lookup(r);
             if (!image) return fail("image not found");
             return (*image)["rgba"];
         }},
        {"size", [lookup](AppCore&, const InvokeRequest& r) -> InvokeResult {
             auto image = lookup(r);
             if (!image) return fail("image not found");
             return Json{{"width", (*image)["width"]}, {"height", (*image)["height"]}};
         }},
    });
}

}  // namespace velnor::fw
