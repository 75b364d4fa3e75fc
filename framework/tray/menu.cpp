#include "framework/tray/menu.h"

#include <set>

namespace velnor::fw {

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator) {
    if (id.empty()) return std::unexpected(std::string("menu item id must not be empty"));
    if (accelerator && accelerator->empty()) return std::unexpected("empty accelerator for menu item " + id);
    return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
    std::set<std::string> seen;
    for (const auto& item : items)
        if (!seen.insert(item.id).second) return std::unexpected("duplicate menu item id " + item.id);
    return Menu{std::move(items)};
}

}  // namespace velnor::fw
