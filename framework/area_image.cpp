// plugin:image: images the page makes live in its resource table as data.
#include "framework/table_area.h"

namespace velnor::fw {

// A single table shared by every handler, created on first use and kept for the whole run.
PageResources& page_resources() {
    static PageResources resources;
    return resources;
}

PluginPtr make_image_area() {
    auto add = [](Json value) -> InvokeResult {
        auto& res = page_resources();
        // Pre-incrementing means that, with next at 0, the first image gets rid 1, and each later
        // image gets the next number.
        res.entries[++res.next] = std::move(value);
        return res.next;
    };
    auto lookup = [](const InvokeRequest& r) -> std::optional<Json> {
        auto& res = page_resources();
        // A missing rid is read as 0, so it finds an entry only when something stored one under 0.
        auto it = res.entries.find(static_cast<uint64_t>(integer_arg(r, "rid", 0)));
        // An entry without "width" counts as not found, so only entries shaped like images answer
        // rgba and size.
        if (it == res.entries.end() || !it->second.contains("width")) return std::nullopt;
        return it->second;
    };
    return std::make_unique<TableArea>("image", std::map<std::string, Handler>{
        {"new", [add](AppCore&, const InvokeRequest& r) -> InvokeResult {
             // Missing width and height default to 0; the three values are stored as they arrive.
             return add({{"width", integer_arg(r, "width", 0)}, {"height", integer_arg(r, "height", 0)},
                         {"rgba", array_arg(r, "rgba")}});
         }},
        {"from_bytes", [](AppCore&, const InvokeRequest&) -> InvokeResult {
             // Both decoding commands always fail with a reason, so a page can only make images
             // from raw RGBA.
             return fail("image decoding from bytes is not supported");
         }},
        {"from_path", [](AppCore&, const InvokeRequest&) -> InvokeResult {
             return fail("image decoding from a path is not supported");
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
