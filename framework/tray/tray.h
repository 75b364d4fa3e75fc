#pragma once
// The application's icons in the notification area. Here a tray icon is a
// StatusNotifierItem on the session bus with its menu exported over dbusmenu;
// the host's left click arrives as Activate, its right click opens the menu.
// Without a host (no StatusNotifierWatcher) the icon exists but shows nowhere;
// it registers as soon as a host appears. The build does not wait for the
// session bus: the item goes on it once the connection is up, with whatever
// the setters were given in between.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app/app.h"
#include "framework/app/image.h"
#include "framework/tray/menu.h"

namespace velnor::fw {

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

class TrayIcon;
using MenuEventHandler = std::function<void(AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

struct TrayIconSettings {
    std::string id;
    std::string tooltip;
    std::optional<Image> icon;
    // An icon of the desktop's theme that hosts draw instead of `icon`, kept
    // only where the theme has it; a new image from set_icon replaces both.
    std::string icon_name;
    std::optional<Menu> menu;
    bool show_menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual AppHandle app_handle() const = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
    virtual std::expected<void, std::string> set_icon(std::optional<Image> icon) = 0;
    virtual std::expected<void, std::string> set_menu(std::optional<Menu> menu) = 0;
    virtual std::expected<void, std::string> set_title(std::string title) = 0;
    virtual std::expected<void, std::string> set_visible(bool visible) = 0;
    // The host reads this as the item's ItemIsMenu; hosts that read it only
    // when the item registers keep the old behaviour until then.
    virtual std::expected<void, std::string> set_show_menu_on_left_click(bool on) = 0;
    // Back to the icon and the menu the icon was built with.
    virtual std::expected<void, std::string> restore_built_icon() = 0;
    virtual std::expected<void, std::string> restore_built_menu() = 0;
    // The bus name the item owns and the object path it is published at. The
    // item at the protocol's default path registers with the host by its
    // name; any other by its path, which the host pairs with the sender.
    virtual std::string bus_name() const = 0;
    virtual std::string object_path() const = 0;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) { settings_.id = std::move(id); }
    TrayIconBuilder& tooltip(std::string text) { settings_.tooltip = std::move(text); return *this; }
    TrayIconBuilder& icon(Image image) { settings_.icon = std::move(image); return *this; }
    TrayIconBuilder& icon_name(std::string name) { settings_.icon_name = std::move(name); return *this; }
    TrayIconBuilder& menu(Menu menu) { settings_.menu = std::move(menu); return *this; }
    TrayIconBuilder& show_menu_on_left_click(bool on) { settings_.show_menu_on_left_click = on; return *this; }
    TrayIconBuilder& on_menu_event(MenuEventHandler h) { settings_.on_menu_event = std::move(h); return *this; }
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler h) { settings_.on_tray_icon_event = std::move(h); return *this; }

    // Main thread. The framework keeps the icon until the process ends.
    // Texts and the menu are held to the limits of framework/tray/menu.h.
    std::expected<TrayIcon*, std::string> build(const AppHandle& app);

private:
    TrayIconSettings settings_;
};

// Main thread: the icon with this id, or nullptr.
TrayIcon* find_tray_icon(const AppHandle& app, std::string_view id);
bool remove_tray_icon(const AppHandle& app, std::string_view id);

}  // namespace velnor::fw
