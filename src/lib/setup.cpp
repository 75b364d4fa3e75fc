/*
 * Builds the sync state from an emitter over the app handle and the app data folder and hands it
 * to the app to manage, then builds the tray icon with a four-item menu and its handlers. Each
 * failing step returns its error text, so setup stops at the first failure.
 */
#include <memory>

#include "src/lib/app_emitter.h"
#include "src/lib/shell.h"
#include "src/sync/state.h"

namespace velnor::app {

std::expected<void, std::string> on_setup(fw::App& app) {
    fw::AppHandle handle = app.handle();
    auto state = sync::create_sync_state_in(std::make_shared<AppEmitter>(handle), handle.app_data_dir());
    if (!state) return std::unexpected(state.error());
    // Kept as a shared_ptr, the form the dispatch's state lookup hands back.
    handle.manage(std::make_shared<sync::SyncState>(std::move(*state)));

    auto open = fw::make_menu_item("open", "Apri Velnor Drive", true, std::nullopt);
    if (!open) return std::unexpected(open.error());
    auto upload = fw::make_menu_item("upload", "Carica file…", true, std::nullopt);
    if (!upload) return std::unexpected(upload.error());
    // The separator is an ordinary item, disabled, with a dash label.
    auto sep = fw::make_menu_item("sep", "—", false, std::nullopt);
    if (!sep) return std::unexpected(sep.error());
    auto quit = fw::make_menu_item("quit", "Esci", true, std::nullopt);
    if (!quit) return std::unexpected(quit.error());

    auto menu = fw::make_menu({*open, *upload, *sep, *quit});
    if (!menu) return std::unexpected(menu.error());

    // With the menu off on left click, a left click reaches the icon handler, which shows the main
    // window.
    auto tray = fw::TrayIconBuilder("main")
                    .tooltip("Velnor Drive")
                    .icon(handle.default_window_icon())
                    .icon_name(handle.context().config.identifier)
                    .menu(std::move(*menu))
                    .show_menu_on_left_click(false)
                    .on_menu_event(handle_tray_menu_event)
                    .on_tray_icon_event(handle_tray_icon_event)
                    .build(handle);
    if (!tray) return std::unexpected(tray.error());
    return {};
}

}  // namespace velnor::app
