#pragma once
// The application shell: start-up, setup hook, tray and window handlers, and
// the dispatch of the page's four sync commands.
#include <expected>
#include <string>

#include "framework/app/app.h"
#include "framework/tray/tray.h"
#include "framework/window/window.h"

namespace velnor::app {

// startup.cpp
void program_entry();
[[noreturn]] void run();

// setup.cpp
std::expected<void, std::string> on_setup(fw::App& app);

// handlers.cpp
void handle_tray_menu_event(fw::AppHandle& app, const fw::MenuEvent& event);
void handle_tray_icon_event(fw::TrayIcon& tray, const fw::TrayIconEvent& event);
void handle_window_event(fw::Window& window, fw::WindowEvent& event);

// dispatch.cpp
bool dispatch_command(fw::Invocation invocation);
bool dispatch_command_once(fw::Invocation invocation);

}  // namespace velnor::app
