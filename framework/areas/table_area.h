#pragma once
// The framework's own areas, reached by the page as "plugin:AREA|NAME". Each is
// a table of commands; every command runs on the main thread and answers at once.
#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/app/app_core.h"
#include "framework/app/image.h"
#include "framework/plugins/args.h"

namespace velnor::fw {

using Handler = std::function<InvokeResult(AppCore&, const InvokeRequest&)>;

class TableArea final : public Plugin {
public:
    TableArea(std::string name, std::map<std::string, Handler> commands)
        : name_(std::move(name)), commands_(std::move(commands)) {}
    std::string_view name() const override { return name_; }

    void invoke(PluginHost& host, InvokeRequest request, Reply reply) override {
        auto it = commands_.find(request.command);
        if (it == commands_.end()) {
            reply(std::unexpected(Json("Command plugin:" + name_ + "|" + request.command + " not found")));
            return;
        }
        InvokeResult result;
        try {
            result = it->second(static_cast<AppCore&>(host), request);
        } catch (const nlohmann::json::exception& e) {
            // A value of the wrong type in the page's arguments is the page's error, not a crash.
            result = std::unexpected(
                Json("invalid args for command plugin:" + name_ + "|" + request.command + ": " + e.what()));
        }
        reply(std::move(result));
    }

private:
    std::string name_;
    std::map<std::string, Handler> commands_;
};

inline InvokeResult fail(std::string text) { return std::unexpected(Json(std::move(text))); }

// Argument reads of the areas, those of the plugins: a missing or null
// argument gives the fallback, another type the invalid-argument text.
inline const Json* argument(const InvokeRequest& r, const char* key) {
    auto it = r.args.find(key);
    return it == r.args.end() || it->is_null() ? nullptr : &*it;
}
using plugins::integer_arg;
using plugins::string_arg;
using plugins::strings_arg;

// What the page made through the areas, by resource id; main thread only.
struct PageResources {
    std::map<uint64_t, Image> entries;  // images, their pixels as bytes
    uint64_t next = 0;
    std::set<std::string> trays;  // ids of the tray icons the page made
};
PageResources& page_resources();
// Removes a tray icon the page made; false for any other.
bool remove_page_tray(AppCore& core, const std::string& id);

// An image argument: null (none), the rid of an image the page made, or
// {width, height, rgba} itself; anything else, or bytes that do not fill the
// size, is an error.
std::expected<std::optional<Image>, std::string> image_arg(const Json& value);

PluginPtr make_app_area();
PluginPtr make_event_area();
PluginPtr make_window_area();
PluginPtr make_webview_area();
PluginPtr make_path_area();
PluginPtr make_image_area();
PluginPtr make_menu_area();
PluginPtr make_tray_area();
PluginPtr make_resources_area();

}  // namespace velnor::fw
