#pragma once
// Plain menus as data; the tray exports them to the desktop and the menu area
// builds GTK menus from the same shape.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/image.h"

namespace velnor::fw {

// What a desktop can show, and what the main thread can build in a moment:
// every text, menu and tray icon is held to these, and anything beyond is
// refused where it is handed over, before it is kept.
inline constexpr size_t kMaxLabelBytes = 256;     // a menu item's text, a tray icon's title
inline constexpr size_t kMaxTooltipBytes = 1024;  // a tray icon's tooltip
inline constexpr size_t kMaxIdBytes = 256;        // a menu item's or a tray icon's id
inline constexpr size_t kMaxAcceleratorBytes = 64;
inline constexpr size_t kMaxMenuItems = 250;      // the items of one menu or submenu
// Every item a menu shows, counted down through its submenus: a submenu that
// is in the menu in three places counts three times.
inline constexpr size_t kMaxMenuTotalItems = 1000;
// Levels from a menu down to its deepest item.
inline constexpr int kMaxMenuDepth = 16;

// Null when `text` is UTF-8 without NULs and at most `max_bytes` long; else
// the error, naming `what` ("a menu item's text").
std::expected<void, std::string> check_text(std::string_view what, std::string_view text, size_t max_bytes);
// At most `max_bytes` of `text`, cut at a character's start: for echoing the
// page's input in an error.
std::string quoted_prefix(std::string_view text, size_t max_bytes = 40);

enum class MenuItemKind { Normal, Check, Separator, Submenu };

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
    MenuItemKind kind = MenuItemKind::Normal;
    bool checked = false;                // Check items
    std::optional<Image> icon;
    std::vector<MenuItem> children;      // Submenu items
    // An item with a receiver of its own (a menu the page made) reaches only
    // it, never the tray's menu handler: the page cannot choose "quit" for
    // the program by naming an item so.
    std::function<void()> on_activate;
};

struct Menu {
    std::vector<MenuItem> items;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator);
// Item ids must be unique within a menu: a menu event names its item by id.
std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items);
// Null when the menu keeps to the limits above: its texts, its items per
// menu, its items in all and its depth.
std::expected<void, std::string> check_menu(const Menu& menu);

}  // namespace velnor::fw
