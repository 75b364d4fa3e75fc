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
#include "framework/invoke/limits.h"

namespace velnor::fw {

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
// Null when the menu keeps to the limits (framework/invoke/limits.h): its texts, its items per
// menu, its items in all and its depth.
std::expected<void, std::string> check_menu(const Menu& menu);

}  // namespace velnor::fw
