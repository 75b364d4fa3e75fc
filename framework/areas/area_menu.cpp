// plugin:menu: menus and items the page makes, by resource id. An item is
// named by [rid, kind] (or its bare rid); a menu shows as a pop-up in a
// window, as a window's or every window's menu bar, or as a tray's menu
// (plugin:tray|set_menu), and every place follows later changes. Choosing an
// item reaches the page as the event "menu:event" {id, rid[, checked]}.
#include <gtk/gtk.h>

#include <algorithm>

#include "framework/areas/page_menu.h"
#include "framework/areas/table_area.h"

namespace velnor::fw {

namespace {

using Node = PageMenuPtr;

std::expected<Node, std::string> node_of(const Json& ref) {
    Json rid = ref;
    if (ref.is_array() && !ref.empty()) rid = ref[0];
    else if (ref.is_object()) rid = ref.value("rid", Json(nullptr));
    if (!rid.is_number_unsigned()) return std::unexpected(std::string("a menu item is named by [rid, kind]"));
    auto& nodes = page_menus().nodes;
    auto it = nodes.find(rid.get<uint64_t>());
    if (it == nodes.end()) return std::unexpected("no menu or menu item with rid " + std::to_string(rid.get<uint64_t>()));
    return it->second;
}

Json ref_of(const Node& node) { return Json::array({node->rid, page_menu_kind_name(node->kind)}); }

std::expected<Node, std::string> target_of(const InvokeRequest& r) { return node_of(r.args.value("rid", Json(nullptr))); }

int height(const Node& node) {
    int below = 0;
    for (const auto& child : node->children) below = std::max(below, 1 + height(child));
    return below;
}

int depth_above(const Node& node) {
    int above = 0;
    for (const auto& weak : node->parents)
        if (Node parent = weak.lock()) above = std::max(above, 1 + depth_above(parent));
    return above;
}

void link(const Node& parent, std::vector<Node>::iterator at, const std::vector<Node>& children) {
    for (const auto& child : children) child->parents.push_back(parent);
    parent->children.insert(at, children.begin(), children.end());
}

void unlink(const Node& parent, std::vector<Node>::iterator at) {
    auto& parents = (*at)->parents;
    auto it = std::ranges::find_if(parents, [&](const std::weak_ptr<PageMenuNode>& p) { return p.lock() == parent; });
    if (it != parents.end()) parents.erase(it);
    parent->children.erase(at);
}

bool contains(const Node& tree, const Node& wanted) {
    if (tree == wanted) return true;
    return std::ranges::any_of(tree->children, [&](const Node& child) { return contains(child, wanted); });
}

// Checks that `children` may go into `parent`: a menu holds items and
// submenus, never a menu, and nothing may hold itself.
std::expected<std::vector<Node>, std::string> children_for(const Node& parent, const Json& items) {
    if (!parent->has_children()) return std::unexpected(std::string("only a menu or a submenu holds items"));
    std::vector<Node> out;
    Json list = items.is_array() && !items.empty() && (items[0].is_array() || items[0].is_object()) ? items
                                                                                                   : Json::array({items});
    for (const auto& ref : list) {
        auto child = node_of(ref);
        if (!child) return std::unexpected(child.error());
        if ((*child)->kind == PageMenuKind::Menu) return std::unexpected(std::string("a menu cannot be an item of a menu"));
        if (contains(*child, parent)) return std::unexpected(std::string("a submenu cannot hold itself"));
        if (depth_above(parent) + 1 + height(*child) > kMaxMenuDepth)
            return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
        out.push_back(*child);
    }
    return out;
}

std::expected<Node, std::string> make_node(AppCore& core, PageMenuKind kind, const Json& options, int level = 0);

// Items given inline are made with the parent; [rid, kind] names an existing one.
std::expected<void, std::string> add_items(AppCore& core, const Node& parent, const Json& items, int level) {
    if (items.is_null()) return {};
    if (level >= kMaxMenuDepth)
        return std::unexpected("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    if (!items.is_array()) return std::unexpected(std::string("items must be a list"));
    for (const auto& entry : items) {
        if (entry.is_object() && !entry.contains("rid")) {
            // An inline item without a kind is a submenu when it has items.
            const Json kind_value = entry.value("kind", Json(entry.contains("items") ? "Submenu" : "MenuItem"));
            const std::string kind_name = kind_value.is_string() ? kind_value.get<std::string>() : kind_value.dump();
            auto kind = page_menu_kind(kind_name);
            if (!kind || *kind == PageMenuKind::Menu) return std::unexpected("unknown menu item kind " + kind_name);
            auto child = make_node(core, *kind, entry, level + 1);
            if (!child) return std::unexpected(child.error());
            link(parent, parent->children.end(), {*child});
            continue;
        }
        auto children = children_for(parent, Json::array({entry}));
        if (!children) return std::unexpected(children.error());
        link(parent, parent->children.end(), *children);
    }
    return {};
}

std::expected<Node, std::string> make_node(AppCore& core, PageMenuKind kind, const Json& options, int level) {
    if (!options.is_object()) return std::unexpected(std::string("menu options must be an object"));
    auto node = std::make_shared<PageMenuNode>();
    node->kind = kind;
    node->rid = ++page_resources().next;
    Json id = options.value("id", Json(nullptr));
    if (!id.is_null() && !id.is_string()) return std::unexpected(std::string("a menu item's id must be text"));
    node->id = id.is_string() ? id.get<std::string>() : "menu-" + std::to_string(node->rid);
    Json text = options.value("text", Json(nullptr));
    if (!text.is_null() && !text.is_string()) return std::unexpected(std::string("a menu item's text must be text"));
    if (text.is_string()) node->text = text.get<std::string>();
    Json enabled = options.value("enabled", Json(true));
    if (!enabled.is_boolean()) return std::unexpected(std::string("enabled must be true or false"));
    node->enabled = enabled.get<bool>();
    if (kind == PageMenuKind::Check) {
        Json checked = options.value("checked", Json(false));
        if (!checked.is_boolean()) return std::unexpected(std::string("checked must be true or false"));
        node->checked = checked.get<bool>();
    }
    if (Json accel = options.value("accelerator", Json(nullptr)); !accel.is_null()) {
        if (!accel.is_string()) return std::unexpected(std::string("an accelerator must be text"));
        if (auto parsed = gtk_accelerator(accel.get<std::string>()); !parsed) return std::unexpected(parsed.error());
        node->accelerator = accel.get<std::string>();
    }
    if (kind == PageMenuKind::Icon) {
        auto icon = image_arg(options.value("icon", Json(nullptr)));
        if (!icon) return std::unexpected(icon.error());
        node->icon = std::move(*icon);
    }
    if (kind == PageMenuKind::Predefined) {
        Json item = options.value("item", Json(nullptr));
        // {"About": {…}} carries metadata for other systems; here the name counts.
        std::string name = item.is_string() ? item.get<std::string>()
                           : item.is_object() && item.size() == 1 ? item.begin().key() : std::string();
        auto predefined = predefined_item(name);
        if (!predefined) return std::unexpected("predefined menu item " + (name.empty() ? item.dump() : name) +
                                                " has no equivalent here");
        node->predefined = *predefined;
    }
    if (node->has_children())
        if (auto added = add_items(core, node, options.value("items", Json(nullptr)), level); !added)
            return std::unexpected(added.error());
    page_menus().nodes[node->rid] = node;
    return node;
}

// The window of a request: `window` by label, else the invoking one.
Window* window_of(AppCore& c, const InvokeRequest& r) {
    Json label = r.args.value("window", Json(nullptr));
    if (label.is_object()) label = label.value("label", Json(nullptr));
    return c.window(label.is_string() ? label.get<std::string>() : r.window_label);
}

std::expected<std::pair<int, int>, std::string> position_arg(const Json& at, double scale) {
    Json p = at;
    bool physical = false;
    if (p.is_object() && p.contains("Logical")) p = p["Logical"];
    else if (p.is_object() && p.contains("Physical")) p = p["Physical"], physical = true;
    if (!p.is_object() || !p.value("x", Json()).is_number() || !p.value("y", Json()).is_number())
        return std::unexpected(std::string("a position is {x, y}"));
    double x = p["x"].get<double>(), y = p["y"].get<double>();
    if (physical && scale > 0) x /= scale, y /= scale;
    // Far outside any screen is still a place; past int's range it would be none.
    constexpr double kFar = 1e6;
    return std::pair{static_cast<int>(std::clamp(x, -kFar, kFar)), static_cast<int>(std::clamp(y, -kFar, kFar))};
}

Json previous_ref(const Node& old) { return old ? ref_of(old) : Json(nullptr); }

Node default_menu(AppCore& core) {
    const Json layout = {
        {"items",
         {{{"kind", "Submenu"}, {"text", "File"}, {"items", {{{"kind", "Predefined"}, {"item", "CloseWindow"}},
                                                             {{"kind", "Predefined"}, {"item", "Quit"}}}}},
          {{"kind", "Submenu"},
           {"text", "Edit"},
           {"items",
            {{{"kind", "Predefined"}, {"item", "Undo"}}, {{"kind", "Predefined"}, {"item", "Redo"}},
             {{"kind", "Predefined"}, {"item", "Separator"}}, {{"kind", "Predefined"}, {"item", "Cut"}},
             {{"kind", "Predefined"}, {"item", "Copy"}}, {{"kind", "Predefined"}, {"item", "Paste"}},
             {{"kind", "Predefined"}, {"item", "SelectAll"}}}}},
          {{"kind", "Submenu"},
           {"text", "View"},
           {"items", {{{"kind", "Predefined"}, {"item", "Fullscreen"}}}}},
          {{"kind", "Submenu"},
           {"text", "Window"},
           {"items", {{{"kind", "Predefined"}, {"item", "Minimize"}}, {{"kind", "Predefined"}, {"item", "Maximize"}}}}},
          {{"kind", "Submenu"}, {"text", "Help"}, {"items", {{{"kind", "Predefined"}, {"item", "About"}}}}}}}};
    return *make_node(core, PageMenuKind::Menu, layout);
}

}  // namespace

PluginPtr make_menu_area() {
    // A command on the menu or item named by `rid`.
    using Body = std::function<InvokeResult(AppCore&, const InvokeRequest&, const Node&)>;
    auto on_node = [](Body body) -> Handler {
        return [body](AppCore& c, const InvokeRequest& r) -> InvokeResult {
            auto node = target_of(r);
            if (!node) return fail(node.error());
            return body(c, r, *node);
        };
    };
    auto changed = [](AppCore& c) -> InvokeResult {
        refresh_page_menus(c);
        return Json(nullptr);
    };
    auto insert_at = [changed](AppCore& c, const InvokeRequest& r, const Node& menu, std::optional<size_t> at) -> InvokeResult {
        auto children = children_for(menu, r.args.value("items", Json(nullptr)));
        if (!children) return fail(children.error());
        size_t position = at.value_or(menu->children.size());
        if (position > menu->children.size()) return fail("position " + std::to_string(position) + " is past the end");
        link(menu, menu->children.begin() + static_cast<std::ptrdiff_t>(position), *children);
        return changed(c);
    };
    auto unavailable = [](const char* name) -> Handler {
        return [name](AppCore&, const InvokeRequest&) -> InvokeResult {
            return fail(std::string("plugin:menu|") + name + " is not available on this platform");
        };
    };

    std::map<std::string, Handler> commands{
        {"new", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             std::string kind_name = string_arg(r, "kind");
             auto kind = page_menu_kind(kind_name);
             if (!kind) return fail("unknown menu kind " + (kind_name.empty() ? std::string("(none)") : kind_name));
             auto node = make_node(c, *kind, r.args.value("options", Json::object()));
             if (!node) return fail(node.error());
             // Inline submenus may hold deep menus they name; the whole must still fit.
             if (height(*node) > kMaxMenuDepth) {
                 page_menus().nodes.erase((*node)->rid);
                 return fail("menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
             }
             return Json::array({(*node)->rid, (*node)->id});
         }},
        {"create_default", [](AppCore& c, const InvokeRequest&) -> InvokeResult {
             Node menu = default_menu(c);
             return Json::array({menu->rid, menu->id});
         }},
        {"append", on_node([insert_at](AppCore& c, const InvokeRequest& r, const Node& m) {
             return insert_at(c, r, m, std::nullopt);
         })},
        {"prepend", on_node([insert_at](AppCore& c, const InvokeRequest& r, const Node& m) {
             return insert_at(c, r, m, 0);
         })},
        {"insert", on_node([insert_at](AppCore& c, const InvokeRequest& r, const Node& m) -> InvokeResult {
             Json position = r.args.value("position", Json(nullptr));
             if (!position.is_number_unsigned()) return fail("invalid args `position` for command `insert`");
             return insert_at(c, r, m, position.get<size_t>());
         })},
        {"remove", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& m) -> InvokeResult {
             auto item = node_of(r.args.value("item", Json(nullptr)));
             if (!item) return fail(item.error());
             auto it = std::ranges::find(m->children, *item);
             if (it == m->children.end()) return fail("the item is not in this menu");
             unlink(m, it);
             return changed(c);
         })},
        {"remove_at", on_node([](AppCore& c, const InvokeRequest& r, const Node& m) -> InvokeResult {
             Json position = r.args.value("position", Json(nullptr));
             if (!position.is_number_unsigned()) return fail("invalid args `position` for command `remove_at`");
             size_t at = position.get<size_t>();
             if (!m->has_children() || at >= m->children.size()) return Json(nullptr);
             Node removed = m->children[at];
             unlink(m, m->children.begin() + static_cast<std::ptrdiff_t>(at));
             refresh_page_menus(c);
             return ref_of(removed);
         })},
        {"items", on_node([](AppCore&, const InvokeRequest&, const Node& m) -> InvokeResult {
             Json list = Json::array();
             for (const auto& child : m->children) list.push_back(ref_of(child));
             return list;
         })},
        {"get", on_node([](AppCore&, const InvokeRequest& r, const Node& m) -> InvokeResult {
             std::string id = string_arg(r, "id");
             std::function<Node(const Node&)> find = [&](const Node& n) -> Node {
                 for (const auto& child : n->children) {
                     if (child->id == id) return child;
                     if (Node deeper = find(child)) return deeper;
                 }
                 return nullptr;
             };
             Node found = find(m);
             return found ? ref_of(found) : Json(nullptr);
         })},
        {"popup", on_node([](AppCore& c, const InvokeRequest& r, const Node& m) -> InvokeResult {
             if (!m->has_children()) return fail("only a menu or a submenu pops up");
             Window* window = window_of(c, r);
             if (!window) return fail("window not found");
             GtkWidget* toplevel = GTK_WIDGET(window->gtk_window());
             GdkWindow* gdk = gtk_widget_get_window(toplevel);
             if (!gdk || !gtk_widget_get_visible(toplevel)) return fail("the window is not shown");
             auto& shown = page_menus().shown;
             if (shown.popup) gtk_widget_destroy(shown.popup);
             GtkWidget* menu = gtk_menu_of(c, m, false, window->label());
             shown.popup = menu;
             gtk_menu_attach_to_widget(GTK_MENU(menu), toplevel, nullptr);
             g_signal_connect(menu, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                                  if (page_menus().shown.popup == w) page_menus().shown.popup = nullptr;
                              }), nullptr);
             Json at = r.args.value("at", Json(nullptr));
             std::optional<std::pair<int, int>> pos;
             if (!at.is_null()) {
                 auto read = position_arg(at, window->scale_factor());
                 if (!read) return fail(read.error());
                 pos = *read;
             }
             // The page asks outside any input event; GTK wants one to place and grab the menu.
             GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
             trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
             trigger->button.time = GDK_CURRENT_TIME;
             trigger->button.button = GDK_BUTTON_PRIMARY;
             if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk)))
                 gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
             if (!pos) {
                 gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
             } else {
                 GdkRectangle rect{pos->first, pos->second, 1, 1};
                 gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                        trigger);
             }
             gdk_event_free(trigger);
             return Json(nullptr);
         })},
        {"set_as_app_menu", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Node menu;
             if (!r.args.value("rid", Json(nullptr)).is_null()) {
                 auto found = target_of(r);
                 if (!found) return fail(found.error());
                 if ((*found)->kind != PageMenuKind::Menu) return fail("only a menu can be the application's menu");
                 menu = *found;
             }
             auto& shown = page_menus().shown;
             Json previous = previous_ref(shown.app_bar);
             shown.app_bar = menu;
             for (auto& w : c.windows)
                 if (!shown.window_bars.contains(w->label()) && !menu) set_window_menu_bar(*w, nullptr);
             refresh_page_menus(c);
             return previous;
         }},
        {"set_as_window_menu", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Window* window = window_of(c, r);
             if (!window) return fail("window not found");
             Node menu;
             if (!r.args.value("rid", Json(nullptr)).is_null()) {
                 auto found = target_of(r);
                 if (!found) return fail(found.error());
                 if ((*found)->kind != PageMenuKind::Menu) return fail("only a menu can be a window's menu");
                 menu = *found;
             }
             auto& bars = page_menus().shown.window_bars;
             auto it = bars.find(window->label());
             Json previous = it != bars.end() ? ref_of(it->second) : Json(nullptr);
             if (menu) bars[window->label()] = menu;
             else {
                 bars.erase(window->label());
                 if (!page_menus().shown.app_bar) set_window_menu_bar(*window, nullptr);
             }
             refresh_page_menus(c);
             return previous;
         }},
        {"text", on_node([](AppCore&, const InvokeRequest&, const Node& n) -> InvokeResult { return n->text; })},
        {"set_text", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             Json text = r.args.value("text", Json(nullptr));
             if (!text.is_string()) return fail("invalid args `text` for command `set_text`");
             n->text = text.get<std::string>();
             return changed(c);
         })},
        {"is_enabled", on_node([](AppCore&, const InvokeRequest&, const Node& n) -> InvokeResult { return n->enabled; })},
        {"set_enabled", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             Json enabled = r.args.value("enabled", Json(nullptr));
             if (!enabled.is_boolean()) return fail("invalid args `enabled` for command `set_enabled`");
             n->enabled = enabled.get<bool>();
             return changed(c);
         })},
        {"set_accelerator", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             Json accel = r.args.value("accelerator", Json(nullptr));
             if (accel.is_null()) {
                 n->accelerator.reset();
                 return changed(c);
             }
             if (!accel.is_string()) return fail("invalid args `accelerator` for command `set_accelerator`");
             if (auto parsed = gtk_accelerator(accel.get<std::string>()); !parsed) return fail(parsed.error());
             n->accelerator = accel.get<std::string>();
             return changed(c);
         })},
        {"is_checked", on_node([](AppCore&, const InvokeRequest&, const Node& n) -> InvokeResult {
             if (n->kind != PageMenuKind::Check) return fail("only a check item is checked");
             return n->checked;
         })},
        {"set_checked", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             if (n->kind != PageMenuKind::Check) return fail("only a check item is checked");
             Json checked = r.args.value("checked", Json(nullptr));
             if (!checked.is_boolean()) return fail("invalid args `checked` for command `set_checked`");
             n->checked = checked.get<bool>();
             return changed(c);
         })},
        {"set_icon", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             if (n->kind != PageMenuKind::Icon) return fail("only an icon item has an icon");
             auto icon = image_arg(r.args.value("icon", Json(nullptr)));
             if (!icon) return fail(icon.error());
             n->icon = std::move(*icon);
             return changed(c);
         })},
        {"set_as_windows_menu_for_nsapp", unavailable("set_as_windows_menu_for_nsapp")},
        {"set_as_help_menu_for_nsapp", unavailable("set_as_help_menu_for_nsapp")},
    };
    return std::make_unique<TableArea>("menu", std::move(commands));
}

}  // namespace velnor::fw
