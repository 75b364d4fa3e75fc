#pragma once
// Menus the page makes through plugin:menu: a tree of items by resource id,
// turned into GTK menus (pop-ups, menu bars) and into tray menus. The tree is
// the truth; every widget and every exported menu is rebuilt from it after a
// change. Main thread only.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/image.h"
#include "framework/tray/menu.h"

typedef struct _GtkWidget GtkWidget;

namespace velnor::fw {

class AppCore;
class Window;

// The page's names for the kinds of menu resources.
enum class PageMenuKind { Menu, Submenu, Item, Check, Icon, Predefined };
std::optional<PageMenuKind> page_menu_kind(std::string_view name);
std::string_view page_menu_kind_name(PageMenuKind kind);

// Items with a GTK (or web view) equivalent; others are refused when made.
enum class PredefinedItem {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo,
    Minimize, Maximize, Fullscreen, Hide, CloseWindow, Quit, About
};
std::optional<PredefinedItem> predefined_item(std::string_view name);

struct PageMenuNode {
    uint64_t rid = 0;
    std::string id;
    PageMenuKind kind = PageMenuKind::Item;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;  // shown as the item's label, not bound
    std::optional<Image> icon;
    PredefinedItem predefined = PredefinedItem::Separator;
    std::vector<std::shared_ptr<PageMenuNode>> children;  // Menu and Submenu
    std::vector<std::weak_ptr<PageMenuNode>> parents;     // one entry per place it is in

    bool has_children() const { return kind == PageMenuKind::Menu || kind == PageMenuKind::Submenu; }
};
using PageMenuPtr = std::shared_ptr<PageMenuNode>;

// Every change keeps each menu within the limits of framework/tray/menu.h
// (items per menu, items in all counted by place, levels), so that building
// a menu's widgets or its tray form stays short and walking a tree never
// goes deeper than kMaxMenuDepth.

// A menu shows an icon at about a line's height: a larger image is kept
// scaled down to this side, so every place the item shows costs little.
inline constexpr uint32_t kMaxMenuIconSide = 32;
Image menu_icon(Image image);

// Where page menus are shown: refreshed whenever a menu changes.
struct PageMenuAttachments {
    std::map<std::string, PageMenuPtr> window_bars;  // by window label
    PageMenuPtr app_bar;                              // every window without one of its own
    std::map<std::string, PageMenuPtr> trays;        // by tray id
    GtkWidget* popup = nullptr;                      // the last pop-up, kept until the next
    bool refresh_posted = false;
};

struct PageMenus {
    std::map<uint64_t, PageMenuPtr> nodes;
    PageMenuAttachments shown;
};
PageMenus& page_menus();

// "CmdOrCtrl+Shift+N" and the like, as GTK's accelerator text ("<Primary><Shift>n"),
// or an error naming what is wrong.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

// The tray's form of a page menu; activating an item reaches the page.
Menu tray_menu_of(AppCore& core, const PageMenuPtr& menu);
// A GtkMenu (for a pop-up) or GtkMenuBar of the tree, floating.
GtkWidget* gtk_menu_of(AppCore& core, const PageMenuPtr& menu, bool bar, const std::optional<std::string>& window_label);
// Puts `bar` (nullptr: none) above the window's view.
void set_window_menu_bar(Window& window, GtkWidget* bar);
// Rebuilds every menu bar and tray menu that shows a page menu, soon.
void refresh_page_menus(AppCore& core);
// What choosing a page item does: a check item flips, a predefined item acts,
// and the page hears of it.
void activate_page_item(AppCore& core, const PageMenuPtr& item, std::optional<std::string> window_label);

}  // namespace velnor::fw
