/*
 * Builds menu data and holds it to the size limits. make_menu_item validates one item's id, text
 * and accelerator. make_menu rejects repeated ids among the items it is given, then runs
 * check_menu, which walks the whole tree recursively, checking texts, items per list, total items
 * and depth.
 */
#include "framework/tray/menu.h"

#include <set>

namespace velnor::fw {

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator) {
    // An empty id is rejected before its length is checked.
    if (id.empty()) return std::unexpected(std::string("menu item id must not be empty"));
    if (auto ok = check_text("a menu item's id", id, kMaxIdBytes); !ok) return std::unexpected(ok.error());
    if (auto ok = check_text("a menu item's text", text, kMaxLabelBytes); !ok) return std::unexpected(ok.error());
    // An accelerator may be absent, but it may not be present and empty.
    if (accelerator && accelerator->empty()) return std::unexpected("empty accelerator for menu item " + id);
    if (accelerator)
        if (auto ok = check_text("an accelerator", *accelerator, kMaxAcceleratorBytes); !ok)
            return std::unexpected(ok.error());
    return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
    // Only the ids of the items passed in are compared; children's ids are not collected here. The
    // error names the first repeated id.
    std::set<std::string> seen;
    for (const auto& item : items)
        if (!seen.insert(item.id).second) return std::unexpected("duplicate menu item id " + item.id);
    Menu menu{std::move(items)};
    if (auto ok = check_menu(menu); !ok) return std::unexpected(ok.error());
    return menu;
}

namespace {

// Depth is 1 for the top-level list, and each item's children are checked at depth+1. An empty
// list passes at any depth, so only items actually placed below kMaxMenuDepth fail. total runs
// over the whole tree in pre-order and is incremented before each item's checks, so the first item
// past kMaxMenuTotalItems is the one that fails.
std::expected<void, std::string> check_items(const std::vector<MenuItem>& items, int depth, size_t& total) {
    if (!items.empty() && depth > kMaxMenuDepth)
        return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    if (items.size() > kMaxMenuItems)
        return std::unexpected("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
    for (const auto& item : items) {
        if (++total > kMaxMenuTotalItems)
            return std::unexpected("a menu shows at most " + std::to_string(kMaxMenuTotalItems) +
                                   " items in all, its submenus' items included");
        if (auto ok = check_text("a menu item's id", item.id, kMaxIdBytes); !ok) return ok;
        if (auto ok = check_text("a menu item's text", item.text, kMaxLabelBytes); !ok) return ok;
        if (item.accelerator)
            if (auto ok = check_text("an accelerator", *item.accelerator, kMaxAcceleratorBytes); !ok) return ok;
        // Recursion stops at the first error, so the message names only the first limit that was
        // broken.
        if (auto ok = check_items(item.children, depth + 1, total); !ok) return ok;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_menu(const Menu& menu) {
    size_t total = 0;
    return check_items(menu.items, 1, total);
}

}  // namespace velnor::fw
