#pragma once
// A top-level window with its web view. Every method stops the process when
// called off the main thread (main_thread.h).
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/app/app.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace velnor::fw {

struct WindowEvent {
    enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
    explicit WindowEvent(Kind k) : kind(k) {}
    Kind kind;

    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

class Window {
public:
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    static std::expected<std::unique_ptr<Window>, std::string> create(AppCore& core, const WindowConfig& config);

    const std::string& label() const { return config_.label; }
    const WindowConfig& config() const { return config_; }
    AppHandle app_handle() const;

    std::expected<void, std::string> show();
    std::expected<void, std::string> hide();
    std::expected<void, std::string> set_focus();
    std::expected<void, std::string> minimize();
    std::expected<void, std::string> unminimize();
    std::expected<void, std::string> maximize();
    std::expected<void, std::string> unmaximize();
    // Asks to close, as the title bar's button does: window-event handlers may cancel it.
    std::expected<void, std::string> close();

    std::string title() const;
    bool is_visible() const;
    bool is_focused() const;
    bool is_minimized() const;
    bool is_maximized() const;
    bool is_fullscreen() const;
    bool is_resizable() const;
    bool is_decorated() const;
    Size inner_size() const;
    Size outer_size() const;
    Position position() const;        // the frame's top left corner on the screen
    Position inner_position() const;  // the client area's top left corner on the screen
    double scale_factor() const;

    // The page's URL and origin as the web view reports them.
    std::string url() const;
    std::string origin() const;

    // Hands one event envelope (JSON text) to the page's window.__velnorEvent.
    void deliver_event(const std::string& envelope_json);

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    Window(AppCore& core, WindowConfig config) : core_(core), config_(std::move(config)) {}

    AppCore& core_;
    WindowConfig config_;
    GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view_ = nullptr;
    bool minimized_ = false;
    bool maximized_ = false;
    bool fullscreen_ = false;
    bool focused_ = false;
    bool document_ours_ = false;  // see WindowSignals::load_changed
    bool destroyed_ = false;
    // Where the frame stood when the window was last hidden: shown again, it
    // comes back there instead of where the window manager would place it.
    std::optional<Position> hidden_at_;
    friend struct WindowSignals;
};

}  // namespace velnor::fw
