#pragma once
// The application's insides, shared by the framework's own files. Areas and
// the application see it only through AppHandle and PluginHost.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app/app.h"
#include "framework/app/gobject_ptr.h"
#include "framework/invoke/call_intake.h"
#include "framework/invoke/main_queue.h"
#include "framework/tray/tray.h"
#include "framework/window/window.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace velnor::fw {

// The scheme and origin of the application's own pages.
inline constexpr std::string_view kAppScheme = "velnor";
inline constexpr std::string_view kAppOrigin = "velnor://localhost";

class AppCore : public PluginHost, public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppContext context, std::vector<PluginPtr> plugins, CommandDispatch dispatch, SetupHook setup,
            std::vector<WindowEventHandler> window_handlers);
    ~AppCore() override;

    // PluginHost
    std::filesystem::path app_data_dir() const override;
    std::string product_name() const override { return context.package_info.name; }
    std::string version() const override { return context.package_info.version.text(); }
    std::string identifier() const override { return context.config.identifier; }
    void emit(std::string_view event, const Json& payload) override;
    void run_on_main(std::function<void()> fn) override { queue.post(std::move(fn)); }
    void* native_window(std::string_view label) override;

    void emit_to(std::string_view label, std::string_view event, const Json& payload);
    // `payload_json` goes out as it stands (an empty label reaches every window).
    void emit_text(std::string_view label, std::string_view event, std::string payload_json);
    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window* window(std::string_view label) const;
    Plugin* area(std::string_view name) const;
    void window_event(Window& window, WindowEvent& event);

    AppContext context;
    std::vector<PluginPtr> plugins;  // core areas first, then the application's, in registration order
    CommandDispatch dispatch;
    SetupHook setup;
    std::vector<WindowEventHandler> window_handlers;

    MainQueue queue;
    CallIntake intake{*this};  // after the queue it posts to, so it ends first
    ManagedState managed;
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<TrayIcon>> trays;
    WebKitWebContext* web_context = nullptr;  // owned: unref'd in the destructor
    bool automation = false;
    int exit_code = 0;
    bool exit_requested = false;  // also before the loop runs, e.g. from the setup hook
    std::atomic<uint64_t> next_event_id{0};
    std::atomic<uint64_t> next_listener_id{0};
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::expected<std::filesystem::path, std::string> handle_data_dir(std::string_view identifier);
// framework/window/web_context.cpp: the web context that serves the application's pages.
std::expected<WebKitWebContext*, std::string> make_web_context(AppCore& core);
// Who sent an invocation, as the window and the page's bridge know it.
struct Caller {
    std::string window_label;
    std::string origin;          // of the calling frame's document
    bool top_frame = false;      // false for any frame inside the page
    bool document_ours = false;  // the view's committed document is one of ours, no navigation under way
};
// framework/invoke/call_value.cpp: the JSON text of one invocation, within the
// limits of a call: its size, its value's cost, and a nesting no deeper than
// the serialisation of a reply can go back (it recurses).
std::expected<Json, std::string> parse_invocation(std::string_view text);
// framework/invoke/router.cpp: one message of the page, answered through `reply` exactly once.
void route_invocation(AppCore& core, const Caller& caller, Json message, Responder::TextReply reply);
// framework/window/drop_bridge.cpp: files dropped from other programs reach the page as DOM drops.
void install_drop_bridge(WebKitWebView* view);
// framework/window/zoom_keys.cpp: Ctrl with +, - and 0 zoom the page (windows that ask for it).
void install_zoom_keys(WebKitWebView* view);
// framework/window/test_probe.cpp: the test hook, active only with VELNOR_TEST_PROBE set.
void install_test_probe(Window& window);
// framework/tray/tray_sni.cpp
std::expected<std::unique_ptr<TrayIcon>, std::string> make_status_notifier_item(AppCore& core, TrayIconSettings settings);
// framework/areas/core_areas.cpp: app, event, window, webview, path, image, menu, tray, resources.
std::vector<PluginPtr> make_core_areas();

}  // namespace velnor::fw
