#pragma once
// What a framework area (a core area or a plugin) sees of the application, and
// how it answers the page's invocations. The router in framework/ runs the
// permission check before a plugin's `invoke` is called.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::fw {

using Json = nlohmann::json;

// Ok value or error value (an error is usually a plain string).
using InvokeResult = std::expected<Json, Json>;

// Must be called exactly once, from any thread.
using Reply = std::function<void(InvokeResult)>;

// Allow and deny entries of one scope, as data (e.g. {"url": "https://host/**"}).
struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

// Services of the running application that areas may use.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    virtual std::filesystem::path app_data_dir() const = 0;  // per-user data folder of the app identifier
    virtual std::string product_name() const = 0;
    virtual std::string version() const = 0;
    virtual std::string identifier() const = 0;
    // Emits to every listener of the page; any thread, order kept.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Runs `fn` on the GTK main thread (same queue as `emit`).
    virtual void run_on_main(std::function<void()> fn) = 0;
    // The GtkWindow* of a window by label, or nullptr (void* keeps GTK out of this header).
    virtual void* native_window(std::string_view label) = 0;
};

struct InvokeRequest {
    std::string window_label;  // the invoking window
    std::string origin;        // origin of the invoking page
    std::string command;       // NAME of "plugin:AREA|NAME"
    Json args;                 // always an object
    Scope command_scope;       // from the grant, may be empty
    Scope global_scope;        // the area's global scope, may be empty
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;  // AREA, e.g. "http", "store", "window"
    // Called once on the main thread when the event loop starts, before the setup hook.
    virtual void setup(PluginHost&) {}
    // Called on the main thread after the permission check passed. Long work
    // must leave the main thread and reply later.
    virtual void invoke(PluginHost& host, InvokeRequest request, Reply reply) = 0;
};

using PluginPtr = std::unique_ptr<Plugin>;

}  // namespace velnor::fw
