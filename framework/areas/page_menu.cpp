// The page's menus: the tree by resource id, its GTK widgets, its tray form,
// and what choosing an item does.
#include "framework/areas/page_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

#include "framework/app/app_core.h"

namespace velnor::fw {

namespace {

// Maps the page's kind names to PageMenuKind in both directions; page_menu_kind_name gives
// "MenuItem" for a kind missing here.
constexpr std::pair<std::string_view, PageMenuKind> kKinds[] = {
    {"Menu", PageMenuKind::Menu},   {"Submenu", PageMenuKind::Submenu}, {"MenuItem", PageMenuKind::Item},
    {"Check", PageMenuKind::Check}, {"Icon", PageMenuKind::Icon},       {"Predefined", PageMenuKind::Predefined}};

// The names here also serve as default label text for predefined items that have none
// (default_text), for example "SelectAll".
constexpr std::pair<std::string_view, PredefinedItem> kPredefined[] = {
    {"Separator", PredefinedItem::Separator}, {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},             {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll}, {"Undo", PredefinedItem::Undo},
    {"Redo", PredefinedItem::Redo},           {"Minimize", PredefinedItem::Minimize},
    {"Maximize", PredefinedItem::Maximize},   {"Fullscreen", PredefinedItem::Fullscreen},
    {"Hide", PredefinedItem::Hide},           {"CloseWindow", PredefinedItem::CloseWindow},
    {"Quit", PredefinedItem::Quit},           {"About", PredefinedItem::About}};

// ASCII lower-casing, used for matching accelerator parts without regard to case.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// One activation target per widget; freed with the widget's signal.
struct ItemTarget {
    AppCore* core;
    // Weak, so a widget does not keep a node alive; once the node is gone, activating the item
    // does nothing.
    std::weak_ptr<PageMenuNode> node;
    // Passed on to pick the window that predefined items act on (see target_window).
    std::optional<std::string> window_label;
};

void item_activated(GtkMenuItem* widget, gpointer data) {
    auto* target = static_cast<ItemTarget*>(data);
    // A node dropped from the tree while its widget still exists is ignored here.
    PageMenuPtr node = target->node.lock();
    if (!node) return;
    // The check item has flipped itself already (activate runs GTK's handler first).
    if (node->kind == PageMenuKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    activate_page_item(*target->core, node, target->window_label);
}

// Given to g_signal_connect_data as its destroy notify, so each target is deleted when its handler
// is disconnected with the widget.
void free_target(gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }

// Only changes what the label shows. An absent or unparseable accelerator sets key 0 with no
// modifiers, which shows no shortcut.
void set_accel_label(GtkWidget* label, const std::optional<std::string>& accelerator) {
    if (!GTK_IS_ACCEL_LABEL(label)) return;
    guint key = 0;
    GdkModifierType mods{};
    if (accelerator)
        if (auto text = gtk_accelerator(*accelerator)) gtk_accelerator_parse(text->c_str(), &key, &mods);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

// The item's name from kPredefined, or empty text for an item not listed there.
std::string default_text(PredefinedItem item) {
    for (const auto& [name, value] : kPredefined)
        if (value == item) return std::string(name);
    return {};
}

GtkWidget* gtk_item_of(AppCore& core, const PageMenuPtr& node, const std::optional<std::string>& window_label) {
    // Separators get no label and no activate handler.
    if (node->kind == PageMenuKind::Predefined && node->predefined == PredefinedItem::Separator)
        return gtk_separator_menu_item_new();
    const std::string text =
        node->text.empty() && node->kind == PageMenuKind::Predefined ? default_text(node->predefined) : node->text;
    GtkWidget* item = nullptr;
    // The state is set before the activate handler is connected further down, so the initial state
    // never reaches item_activated.
    if (node->kind == PageMenuKind::Check) {
        item = gtk_check_menu_item_new_with_label(text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
        set_accel_label(gtk_bin_get_child(GTK_BIN(item)), node->accelerator);
    } else if (node->kind == PageMenuKind::Icon && node->icon) {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // The image widget takes its own reference to the pixbuf, so the one from pixbuf_of is
        // released right away.
        if (GdkPixbuf* pixbuf = pixbuf_of(*node->icon)) {
            gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
            g_object_unref(pixbuf);
        }
        GtkWidget* label = gtk_accel_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // Ties the label to the item, so the label shows the item's accelerator.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
        set_accel_label(label, node->accelerator);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        item = gtk_menu_item_new_with_label(text.c_str());
        set_accel_label(gtk_bin_get_child(GTK_BIN(item)), node->accelerator);
    }
    // A disabled node shows as a greyed-out item.
    gtk_widget_set_sensitive(item, node->enabled);
    if (node->kind == PageMenuKind::Submenu) {
        // Submenus get a nested popup built from their children and no activate handler of their
        // own.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(core, node, false, window_label));
    } else {
        // Every item gets its own target, deleted through free_target.
        g_signal_connect_data(item, "activate", G_CALLBACK(item_activated), new ItemTarget{&core, node, window_label},
                              free_target, GConnectFlags{});
    }
    return item;
}

// Builds the tray form of a node. Menu and Submenu both become Submenu items with their children
// converted recursively, and a predefined Separator becomes a Separator. Other predefined items
// keep MenuItem's default kind.
MenuItem tray_item_of(AppCore& core, const PageMenuPtr& node) {
    MenuItem item;
    item.id = node->id;
    item.enabled = node->enabled;
    item.accelerator = node->accelerator;
    item.icon = node->icon;
    item.text = node->text.empty() && node->kind == PageMenuKind::Predefined ? default_text(node->predefined) : node->text;
    switch (node->kind) {
    case PageMenuKind::Check:
        item.kind = MenuItemKind::Check;
        item.checked = node->checked;
        break;
    case PageMenuKind::Submenu:
    case PageMenuKind::Menu:
        item.kind = MenuItemKind::Submenu;
        for (const auto& child : node->children) item.children.push_back(tray_item_of(core, child));
        break;
    case PageMenuKind::Predefined:
        if (node->predefined == PredefinedItem::Separator) item.kind = MenuItemKind::Separator;
        break;
    default:
        break;
    }
    // Only items that can be chosen get a callback; it holds a weak node, so a removed node's tray
    // entry does nothing.
    if (item.kind != MenuItemKind::Submenu && item.kind != MenuItemKind::Separator) {
        std::weak_ptr<PageMenuNode> weak = node;
        item.on_activate = [&core, weak] {
            PageMenuPtr target = weak.lock();
            if (!target) return;
            // The tray path flips the stored state itself, where the GTK path reads the widget.
            // With no window label, predefined actions go to the first window.
            if (target->kind == PageMenuKind::Check) target->checked = !target->checked;
            activate_page_item(core, target, std::nullopt);
        };
    }
    return item;
}

// The named window when it still exists, otherwise the first window, or null when there is none.
Window* target_window(AppCore& core, const std::optional<std::string>& label) {
    if (label)
        if (Window* w = core.window(*label)) return w;
    return core.windows.empty() ? nullptr : core.windows.front().get();
}

void run_predefined(AppCore& core, PredefinedItem item, Window* window) {
    // Editing commands go to the target window's web view and do nothing without a window.
    auto edit = [window](const char* command) {
        if (window) webkit_web_view_execute_editing_command(window->web_view(), command);
    };
    switch (item) {
    case PredefinedItem::Separator: return;
    case PredefinedItem::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedItem::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedItem::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedItem::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedItem::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedItem::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    // Quit is the only action that needs no window.
    case PredefinedItem::Quit: core.handle().exit(0); return;
    default: break;
    }
    // Every remaining action works on a window, so without one nothing happens.
    if (!window) return;
    switch (item) {
    case PredefinedItem::Minimize: (void)window->minimize(); break;
    case PredefinedItem::Maximize: (void)(window->is_maximized() ? window->unmaximize() : window->maximize()); break;
    case PredefinedItem::Fullscreen:
        // Toggles fullscreen through GTK directly, based on the window's current state.
        if (window->is_fullscreen()) gtk_window_unfullscreen(window->gtk_window());
        else gtk_window_fullscreen(window->gtk_window());
        break;
    case PredefinedItem::Hide: (void)window->hide(); break;
    case PredefinedItem::CloseWindow: (void)window->close(); break;  // the window's handlers may keep it
    case PredefinedItem::About: {
        // The dialog sits over the target window and is destroyed on any response, including
        // closing it.
        GtkWidget* about = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), core.product_name().c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), core.version().c_str());
        gtk_window_set_transient_for(GTK_WINDOW(about), window->gtk_window());
        g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(about);
        break;
    }
    default: break;
    }
}

// The posted flag is cleared first, so a refresh requested during this pass posts a new one
// instead of being lost.
void refresh_now(AppCore& core) {
    auto& shown = page_menus().shown;
    shown.refresh_posted = false;
    for (auto& window : core.windows) {
        auto own = shown.window_bars.find(window->label());
        // A window's own bar wins over the application bar; a window with neither keeps whatever
        // bar it already shows.
        PageMenuPtr menu = own != shown.window_bars.end() ? own->second : shown.app_bar;
        if (menu) set_window_menu_bar(*window, gtk_menu_of(core, menu, true, window->label()));
    }
    // Trays whose icon no longer exists are skipped but stay in the map.
    for (const auto& [id, menu] : shown.trays)
        if (TrayIcon* tray = find_tray_icon(core.handle(), id)) (void)tray->set_menu(tray_menu_of(core, menu));
}

}  // namespace

std::optional<PageMenuKind> page_menu_kind(std::string_view name) {
    for (const auto& [text, kind] : kKinds)
        if (text == name) return kind;
    return std::nullopt;
}

std::string_view page_menu_kind_name(PageMenuKind kind) {
    for (const auto& [text, value] : kKinds)
        if (value == kind) return text;
    return "MenuItem";
}

std::optional<PredefinedItem> predefined_item(std::string_view name) {
    for (const auto& [text, value] : kPredefined)
        if (text == name) return value;
    return std::nullopt;
}

// Shrinks an icon so its longer side equals kMaxMenuIconSide while keeping the aspect ratio. With
// a limit of 16, for example, 64×32 scales by 0.25 to 16×8. Icons within the limit, or ones GDK
// cannot convert or scale, come back unchanged.
Image menu_icon(Image image) {
    if (image.width <= kMaxMenuIconSide && image.height <= kMaxMenuIconSide) return image;
    GdkPixbuf* full = pixbuf_of(image);
    if (!full) return image;
    const double scale = double(kMaxMenuIconSide) / std::max(image.width, image.height);
    // Rounded to the nearest pixel and never below 1: with a limit of 16, a 1000×1 image gives
    // 0.016, which rounds to 0 and is raised to 1.
    const int width = std::max(1, int(image.width * scale + 0.5)), height = std::max(1, int(image.height * scale + 0.5));
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    if (!small) return image;
    Image out{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * height * 4)};
    const guint8* pixels = gdk_pixbuf_read_pixels(small);
    // Pixbuf rows may be padded past width × 4 bytes, so the copy goes row by row into a tightly
    // packed RGBA buffer.
    const int stride = gdk_pixbuf_get_rowstride(small);
    for (int row = 0; row < height; ++row)
        std::copy_n(pixels + size_t(row) * stride, size_t(width) * 4, out.rgba.data() + size_t(row) * width * 4);
    g_object_unref(small);
    return out;
}

// One registry for the whole process, created on first use and shared by menus, trays and
// refreshes.
PageMenus& page_menus() {
    static PageMenus menus;
    return menus;
}

// Turns "CmdOrCtrl+Shift+S" into GTK's form: the parts are CmdOrCtrl, Shift and S, the modifiers
// become "<Primary><Shift>", and the key lower-cases to "s", giving "<Primary><Shift>s".
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected("invalid accelerator \"" + std::string(accelerator) + "\": " + std::string(why));
    };
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on '+'. For "Ctrl++", the part "Ctrl" ends at index 4; the next '+' is at index 5,
    // both first and last, so it becomes the key and the result is "<Control>plus".
    while (start <= accelerator.size()) {
        size_t plus = accelerator.find('+', start);
        // "Ctrl++" names the plus key.
        if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
        std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        parts.emplace_back(part);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // An empty string, or a trailing '+' as in "Ctrl+", leaves an empty last part and fails with
    // "no key".
    if (parts.empty() || parts.back().empty()) return invalid("no key");
    std::string text;
    // Every part but the last is a modifier, matched without regard to case; an unknown one fails
    // the whole accelerator.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string mod = lower(parts[i]);
        if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "cmdorcontrol" || mod == "commandorctrl")
            text += "<Primary>";
        else if (mod == "ctrl" || mod == "control") text += "<Control>";
        else if (mod == "shift") text += "<Shift>";
        else if (mod == "alt" || mod == "option") text += "<Alt>";
        else if (mod == "super" || mod == "cmd" || mod == "command" || mod == "meta") text += "<Super>";
        else return invalid("unknown modifier " + parts[i]);
    }
    static const std::pair<std::string_view, std::string_view> keys[] = {
        {"enter", "Return"},  {"return", "Return"}, {"tab", "Tab"},         {"space", "space"},
        {"backspace", "BackSpace"}, {"delete", "Delete"}, {"escape", "Escape"}, {"esc", "Escape"},
        {"up", "Up"},         {"down", "Down"},     {"left", "Left"},       {"right", "Right"},
        {"home", "Home"},     {"end", "End"},       {"pageup", "Page_Up"},  {"pagedown", "Page_Down"},
        {"insert", "Insert"}, {"plus", "plus"},     {"+", "plus"},          {"minus", "minus"},
        {"-", "minus"},       {"=", "equal"},       {",", "comma"},         {".", "period"}};
    const std::string key = lower(parts.back());
    std::string name;
    for (const auto& [from, to] : keys)
        if (key == from) name = to;
    if (name.empty()) {
        // Without a named match, one letter or digit is used lower-cased, and "f" followed by
        // digits becomes "F" plus those digits: "F5" gives "F5".
        if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) name = key;
        else if (key.size() >= 2 && key[0] == 'f' && std::all_of(key.begin() + 1, key.end(), ::isdigit)) name = "F" + key.substr(1);
        else return invalid("unknown key " + parts.back());
    }
    text += name;
    guint parsed = 0;
    GdkModifierType mods{};
    // GTK's own parser decides last; a key it cannot resolve parses as 0 and is refused.
    gtk_accelerator_parse(text.c_str(), &parsed, &mods);
    if (parsed == 0) return invalid("unknown key " + parts.back());
    return text;
}

// Only the node's children go into the tray menu; a node without children gives an empty menu.
Menu tray_menu_of(AppCore& core, const PageMenuPtr& menu) {
    Menu out;
    if (menu->has_children())
        for (const auto& child : menu->children) out.items.push_back(tray_item_of(core, child));
    return out;
}

// A menu bar or a popup menu from the node's children, with every widget shown before it is handed
// back.
GtkWidget* gtk_menu_of(AppCore& core, const PageMenuPtr& menu, bool bar, const std::optional<std::string>& window_label) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& child : menu->children) gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_item_of(core, child, window_label));
    gtk_widget_show_all(shell);
    return shell;
}

void set_window_menu_bar(Window& window, GtkWidget* bar) {
    GtkWidget* toplevel = GTK_WIDGET(window.gtk_window());
    GtkWidget* view = GTK_WIDGET(window.web_view());
    GtkWidget* box = gtk_widget_get_parent(view);
    // The view still sits directly in the toplevel; with no bar to add there is nothing to change.
    if (box == toplevel) {
        if (!bar) return;
        // The view moves into a column below the bar; the page stays as it is.
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // Holds the view alive while it is out of any container, since removing it drops the
        // toplevel's reference.
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(toplevel), view);
        gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
        g_object_unref(view);
        gtk_container_add(GTK_CONTAINER(toplevel), box);
        gtk_widget_show(box);
    }
    // The previous bar is found through object data and destroyed; a null bar only removes it and
    // keeps the column.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(toplevel), "velnor-menu-bar")))
        gtk_widget_destroy(old);
    g_object_set_data(G_OBJECT(toplevel), "velnor-menu-bar", bar);
    if (bar) {
        // Packed at the start, above the view that was packed at the end.
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
    }
}

void refresh_page_menus(AppCore& core) {
    auto& shown = page_menus().shown;
    // Coalesces requests: calls made before the posted refresh runs add nothing.
    if (shown.refresh_posted) return;
    shown.refresh_posted = true;
    // Not inside the caller: it may be a signal of a widget that the refresh replaces.
    core.queue.post([&core] { refresh_now(core); });
}

void activate_page_item(AppCore& core, const PageMenuPtr& item, std::optional<std::string> window_label) {
    // The predefined action runs before the event is sent to the page.
    if (item->kind == PageMenuKind::Predefined) run_predefined(core, item->predefined, target_window(core, window_label));
    // The page hears of every chosen item with its id and rid, plus the new state for check items.
    Json payload{{"id", item->id}, {"rid", item->rid}};
    if (item->kind == PageMenuKind::Check) {
        payload["checked"] = item->checked;
        refresh_page_menus(core);  // other places showing the item follow its new state
    }
    core.emit("menu:event", payload);
}

}  // namespace velnor::fw
