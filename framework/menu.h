#pragma once
// Plain menus as data; the tray exports them to the desktop.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velnor::fw {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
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

}  // namespace velnor::fw
