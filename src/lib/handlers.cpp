// The shell's handlers of tray and window events. Show, focus, hide and emit
// failures are ignored: each handler goes on with its next step.
#include "src/lib/shell.h"

namespace velnor::app {

namespace {

// True when the window exists.
bool show_main(const fw::AppHandle& app) {
    fw::Window* window = app.get_window("main");
    if (!window) return false;
    (void)window->show();
    (void)window->set_focus();
    return true;
}

}  // namespace

void handle_tray_menu_event(fw::AppHandle& app, const fw::MenuEvent& event) {
    if (event.id == "open") {
        show_main(app);
    } else if (event.id == "upload") {
        if (show_main(app)) app.emit("tray:upload", nullptr);
    } else if (event.id == "quit") {
        app.exit(0);
    }
}

void handle_tray_icon_event(fw::TrayIcon& tray, const fw::TrayIconEvent& event) {
    if (event.kind == fw::TrayIconEvent::Kind::Click && event.button == fw::MouseButton::Left &&
        event.state == fw::MouseButtonState::Up)
        show_main(tray.app_handle());
}

void handle_window_event(fw::Window& window, fw::WindowEvent& event) {
    if (event.kind == fw::WindowEvent::Kind::CloseRequested && window.label() == "main") {
        (void)window.hide();
        event.prevent_close();
    }
}

}  // namespace velnor::app
