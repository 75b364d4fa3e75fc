// plugin:menu: menus and items the page makes, by resource id. An item is
// named by [rid, kind] (or its bare rid); a menu shows as a pop-up in a
// window, as a window's or every window's menu bar, or as a tray's menu
// (plugin:tray|set_menu), and every place follows later changes. Choosing an
// item reaches the page as the event "menu:event" {id, rid[, checked]}.
#include <gtk/gtk.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "framework/areas/page_menu.h"
#include "framework/areas/table_area.h"

namespace velnor::fw {

namespace {

using Node = PageMenuPtr;

// Accepts [rid, kind] (only the first element is read), {rid}, or a bare rid. An empty array, a
// negative number or any other shape fails before any lookup.
std::expected<Node, std::string> node_of(const Json& ref) {
    Json rid = ref;
    if (ref.is_array() && !ref.empty()) rid = ref[0];
    else if (ref.is_object()) rid = ref.value("rid", Json(nullptr));
    if (!rid.is_number_unsigned()) return std::unexpected(std::string("a menu item is named by [rid, kind]"));
    auto& nodes = page_menus().nodes;
    auto it = nodes.find(rid.get<uint64_t>());
    if (it == nodes.end()) return std::unexpected("no menu or menu item with rid " + std::to_string(rid.get<uint64_t>()));
    // Answers the registered shared node itself, so a change made through one rid shows wherever
    // that node stands.
    return it->second;
}

// The [rid, kind] pair that node_of reads back, so the page can hand any answer straight back in a
// later call.
Json ref_of(const Node& node) { return Json::array({node->rid, page_menu_kind_name(node->kind)}); }

// A missing "rid" is read as null and fails in node_of with the naming rule.
std::expected<Node, std::string> target_of(const InvokeRequest& r) { return node_of(r.args.value("rid", Json(nullptr))); }

std::string depth_error() { return "menus nest at most " + std::to_string(kMaxMenuDepth) + " levels deep"; }
std::string items_error() { return "a menu holds at most " + std::to_string(kMaxMenuItems) + " items"; }
std::string total_error() {
    return "a menu shows at most " + std::to_string(kMaxMenuTotalItems) + " items in all, its submenus' items included";
}

// A submenu may stand in many places of one tree; every walk below visits a
// node once, so a tree of shared submenus costs its nodes, not its paths.
template <typename T>
using Memo = std::unordered_map<const PageMenuNode*, T>;

// Levels from `node` down to its deepest item.
int height(const Node& node, Memo<int>& memo) {
    // An item has height 0, and a node's height is one more than its tallest child. So Menu →
    // Submenu → item gives height(Submenu) = 1 and height(Menu) = 2. The recursion ends because
    // children_for refuses cycles.
    if (auto it = memo.find(node.get()); it != memo.end()) return it->second;
    int below = 0;
    for (const auto& child : node->children) below = std::max(below, 1 + height(child, memo));
    memo[node.get()] = below;
    return below;
}

// The items `node` shows below it, each place counted, or just past the limit.
size_t shown_items(const Node& node, Memo<size_t>& memo) {
    if (auto it = memo.find(node.get()); it != memo.end()) return it->second;
    size_t total = 0;
    for (const auto& child : node->children) {
        // Each child counts once for its own place, plus everything it shows. A submenu placed
        // twice therefore counts twice, while the memo still computes it only once.
        total += 1 + shown_items(child, memo);
        if (total > kMaxMenuTotalItems) {
            // Clamping to the limit plus one keeps every parent's sum over the limit without
            // letting it grow further, and it stops the walk early. A running total of limit + 5
            // is stored as limit + 1.
            total = kMaxMenuTotalItems + 1;
            break;
        }
    }
    memo[node.get()] = total;
    return total;
}

bool contains(const Node& tree, const Node& wanted, std::unordered_set<const PageMenuNode*>& seen) {
    // The match is tested before `seen`, so reaching `wanted` again through a second path still
    // counts. Nodes already walked are skipped, so shared submenus are searched only once.
    if (tree == wanted) return true;
    if (!seen.insert(tree.get()).second) return false;
    return std::ranges::any_of(tree->children, [&](const Node& child) { return contains(child, wanted, seen); });
}

// `node` and every menu it shows in, however far up.
std::vector<Node> with_ancestors(const Node& node) {
    // A breadth-first walk up the weak parent links. An index is used instead of an iterator
    // because push_back may reallocate `out`. Parents that have expired are skipped, and `seen`
    // keeps a parent shared by two paths from being listed twice.
    std::vector<Node> out{node};
    std::unordered_set<const PageMenuNode*> seen{node.get()};
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& weak : out[i]->parents)
            if (Node parent = weak.lock(); parent && seen.insert(parent.get()).second) out.push_back(parent);
    return out;
}

// Whether the menus that show `changed` still keep to the limits after a change of its items.
std::expected<void, std::string> fits(const Node& changed) {
    // The direct item count is checked first because it is cheap. Only `changed` and its ancestors
    // are walked, since only their subtrees changed. Both memos are shared across all of them, so
    // a common subtree is measured once for the whole check.
    if (changed->children.size() > kMaxMenuItems) return std::unexpected(items_error());
    Memo<int> heights;
    Memo<size_t> totals;
    const auto menus = with_ancestors(changed);
    for (const auto& menu : menus)
        if (height(menu, heights) > kMaxMenuDepth) return std::unexpected(depth_error());
    for (const auto& menu : menus)
        if (shown_items(menu, totals) > kMaxMenuTotalItems) return std::unexpected(total_error());
    return {};
}

void link(const Node& parent, std::vector<Node>::iterator at, const std::vector<Node>& children) {
    // Each child gets one parent entry for each place it takes, so an item placed twice in one
    // menu lists that menu twice, and drop_parent removes one entry at a time.
    for (const auto& child : children) child->parents.push_back(parent);
    parent->children.insert(at, children.begin(), children.end());
}

void drop_parent(const Node& child, const PageMenuNode* parent) {
    auto& parents = child->parents;
    // An expired weak pointer locks to null and never equals a live parent, so it is left in
    // place.
    auto it = std::ranges::find_if(parents, [&](const std::weak_ptr<PageMenuNode>& p) { return p.lock().get() == parent; });
    if (it != parents.end()) parents.erase(it);
}

void unlink(const Node& parent, std::vector<Node>::iterator at) {
    // The parent link is dropped before the erase, because erasing invalidates `at` and *at is
    // still needed.
    drop_parent(*at, parent.get());
    parent->children.erase(at);
}

// Takes back a link of `count` children at `position` that did not fit.
void unlink_range(const Node& parent, size_t position, size_t count) {
    // Meant for the range that insert_at has just linked at `position`, so both ends are within
    // children.
    auto first = parent->children.begin() + static_cast<std::ptrdiff_t>(position);
    for (auto it = first; it != first + static_cast<std::ptrdiff_t>(count); ++it) drop_parent(*it, parent.get());
    parent->children.erase(first, first + static_cast<std::ptrdiff_t>(count));
}

// Checks that `children` may go into `parent`: a menu holds items and
// submenus, never a menu, and nothing may hold itself. The limits are
// checked once they are in (fits).
std::expected<std::vector<Node>, std::string> children_for(const Node& parent, const Json& items) {
    // Only menus and submenus have children, so an item given as a parent is refused here.
    if (!parent->has_children()) return std::unexpected(std::string("only a menu or a submenu holds items"));
    std::vector<Node> out;
    // A list whose first element is an array or an object is read as several references. Anything
    // else is read as one reference: [5, "MenuItem"] is one item, while [[5, "MenuItem"], [6,
    // "Check"]] is two.
    Json list = items.is_array() && !items.empty() && (items[0].is_array() || items[0].is_object()) ? items
                                                                                                   : Json::array({items});
    // The count is checked before any reference is resolved, so an oversized list fails without
    // any lookups.
    if (parent->children.size() + list.size() > kMaxMenuItems) return std::unexpected(items_error());
    for (const auto& ref : list) {
        Node child = TRY(node_of(ref));
        if (child->kind == PageMenuKind::Menu) return std::unexpected(std::string("a menu cannot be an item of a menu"));
        std::unordered_set<const PageMenuNode*> seen;
        // A fresh `seen` is used per child. When the child already holds `parent`, or is `parent`
        // itself, linking it would close a loop that height and shown_items could not leave.
        if (contains(child, parent, seen)) return std::unexpected(std::string("a submenu cannot hold itself"));
        out.push_back(std::move(child));
    }
    return out;
}

// The nodes one call makes: kept only when the whole call succeeds, so a
// refused call leaves nothing the page could reach or that holds memory.
class Build {
public:
    Build() = default;
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;
    // Committed nodes are registered and stay. Otherwise, the nodes this call made are reachable
    // only through made_ and through one another, so they go when made_ does.
    ~Build() {
        if (committed_) return;
        // The existing items they hold forget them as parents.
        for (const auto& node : made_) {
            // Clearing children also breaks the links between new nodes, so none keeps another
            // alive once made_ is destroyed.
            for (const auto& child : node->children) drop_parent(child, node.get());
            node->children.clear();
        }
    }

    // False once the call has made more nodes than any menu may show.
    bool add(const Node& node) {
        // The node is recorded even when the limit is passed, so the destructor still cleans it
        // up.
        made_.push_back(node);
        // The top node is not one of its own shown items, so a call may make the limit plus one
        // nodes: the menu itself and the limit's worth of items below it.
        return made_.size() <= kMaxMenuTotalItems + 1;
    }
    void commit() {
        // Nodes are registered only here, keyed by rids that make_node drew from the page's
        // resource counter, so menus and images share one numbering.
        for (const auto& node : made_) page_menus().nodes[node->rid] = node;
        committed_ = true;
    }

private:
    std::vector<Node> made_;
    bool committed_ = false;
};

// Declared ahead because make_node and add_items call each other for inline submenus.
std::expected<Node, std::string> make_node(AppCore& core, PageMenuKind kind, const Json& options, Build& build,
                                           int level = 0);

std::string kind_text(const Json& kind) {
    // A kind that is not a string is shown by its JSON text, so the error message still names what
    // the page sent.
    return quoted_prefix(kind.is_string() ? kind.get_ref<const std::string&>() : kind.dump(), 40);
}

// Items given inline are made with the parent; [rid, kind] names an existing one.
std::expected<void, std::string> add_items(AppCore& core, const Node& parent, const Json& items, Build& build,
                                           int level) {
    if (items.is_null()) return {};
    // Each inline level adds one through make_node, so deep inline nesting is refused while it is
    // still being parsed, before the whole is measured by fits.
    if (level >= kMaxMenuDepth) return std::unexpected(depth_error());
    if (!items.is_array()) return std::unexpected(std::string("items must be a list"));
    if (items.size() > kMaxMenuItems) return std::unexpected(items_error());
    for (const auto& entry : items) {
        // An object that carries a rid names an existing node and goes through children_for below;
        // only objects without one are made here.
        if (entry.is_object() && !entry.contains("rid")) {
            // An inline item without a kind is a submenu when it has items.
            const Json kind_value = entry.value("kind", Json(entry.contains("items") ? "Submenu" : "MenuItem"));
            auto kind = kind_value.is_string() ? page_menu_kind(kind_value.get<std::string>()) : std::nullopt;
            if (!kind || *kind == PageMenuKind::Menu)
                return std::unexpected("unknown menu item kind " + kind_text(kind_value));
            Node child = TRY(make_node(core, *kind, entry, build, level + 1));
            // Inline children are linked one by one at the end, so the order on the page is the
            // order in the list.
            link(parent, parent->children.end(), {std::move(child)});
            continue;
        }
        // Wrapping the entry as a one-element list keeps [rid, kind] from being read as two
        // references. It also applies the kind and cycle checks, and the running item count, to
        // each named item.
        link(parent, parent->children.end(), TRY(children_for(parent, Json::array({entry}))));
    }
    return {};
}

std::expected<void, std::string> text_option(const Json& options, const char* key, const char* what, size_t max_bytes,
                                             std::string& out) {
    // An absent or null option leaves `out` unchanged, so the caller's default stays in place.
    Json value = options.value(key, Json(nullptr));
    if (value.is_null()) return {};
    if (!value.is_string()) return std::unexpected(std::string(what) + " must be text");
    if (auto ok = check_text(what, value.get_ref<const std::string&>(), max_bytes); !ok) return ok;
    out = value.get<std::string>();
    return {};
}

// The text is checked for length and must be accepted by gtk_accelerator. The original text is
// returned, not any parsed form.
std::expected<std::string, std::string> accelerator_of(const Json& accel) {
    if (!accel.is_string()) return std::unexpected(std::string("an accelerator must be text"));
    const auto& text = accel.get_ref<const std::string&>();
    TRY(check_text("an accelerator", text, kMaxAcceleratorBytes));
    TRY(gtk_accelerator(text));
    return text;
}

std::expected<Node, std::string> make_node(AppCore& core, PageMenuKind kind, const Json& options, Build& build,
                                           int level) {
    if (!options.is_object()) return std::unexpected(std::string("menu options must be an object"));
    auto node = std::make_shared<PageMenuNode>();
    // The node joins the Build before any option is read, so a node refused halfway through is
    // cleaned up like the rest.
    if (!build.add(node)) return std::unexpected(total_error());
    node->kind = kind;
    // The rid is drawn before the options are checked, so refused calls use up numbers too.
    node->rid = ++page_resources().next;
    TRY(text_option(options, "id", "a menu item's id", kMaxIdBytes, node->id));
    // Only an id that is absent or not a string gets the default, "menu-7" for rid 7; an explicit
    // empty string stays empty.
    if (node->id.empty() && !options.value("id", Json(nullptr)).is_string()) node->id = "menu-" + std::to_string(node->rid);
    TRY(text_option(options, "text", "a menu item's text", kMaxLabelBytes, node->text));
    Json enabled = options.value("enabled", Json(true));
    if (!enabled.is_boolean()) return std::unexpected(std::string("enabled must be true or false"));
    node->enabled = enabled.get<bool>();
    // "checked" is read only for check items and ignored for every other kind.
    if (kind == PageMenuKind::Check) {
        Json checked = options.value("checked", Json(false));
        if (!checked.is_boolean()) return std::unexpected(std::string("checked must be true or false"));
        node->checked = checked.get<bool>();
    }
    if (Json accel = options.value("accelerator", Json(nullptr)); !accel.is_null()) {
        node->accelerator = TRY(accelerator_of(accel));
    }
    if (kind == PageMenuKind::Icon) {
        // image_arg takes an image rid or an inline {width, height, rgba}. A null or missing icon
        // leaves the item without one.
        if (auto icon = TRY(image_arg(options.value("icon", Json(nullptr))))) node->icon = menu_icon(std::move(*icon));
    }
    if (kind == PageMenuKind::Predefined) {
        Json item = options.value("item", Json(nullptr));
        // {"About": {…}} carries metadata for other systems; here the name counts.
        std::string name = item.is_string() ? item.get<std::string>()
                           : item.is_object() && item.size() == 1 ? item.begin().key() : std::string();
        auto predefined = predefined_item(name);
        if (!predefined)
            return std::unexpected("predefined menu item " + (name.empty() ? kind_text(item) : quoted_prefix(name)) +
                                   " has no equivalent here");
        node->predefined = *predefined;
    }
    // The current level is passed unchanged, because add_items adds one for each inline child it
    // makes.
    if (node->has_children()) TRY(add_items(core, node, options.value("items", Json(nullptr)), build, level));
    return node;
}

// The window of a request: `window` by label, else the invoking one.
Window* window_of(AppCore& c, const InvokeRequest& r) {
    // Accepts a label string or {label}. Anything else falls back to the invoking window. The
    // answer may be null.
    Json label = r.args.value("window", Json(nullptr));
    if (label.is_object()) label = label.value("label", Json(nullptr));
    return c.window(label.is_string() ? label.get<std::string>() : r.window_label);
}

// {"Logical": {x, y}}, {"Physical": {x, y}} or a bare {x, y}, which is read as logical. Physical
// {x: 200, y: 100} at scale 2 gives (100, 50). A scale of zero or less leaves physical values
// undivided.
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
    // Clamping before the cast keeps the conversion to int defined. The cast then truncates toward
    // zero, so 10.9 becomes 10.
    return std::pair{static_cast<int>(std::clamp(x, -kFar, kFar)), static_cast<int>(std::clamp(y, -kFar, kFar))};
}

Json previous_ref(const Node& old) { return old ? ref_of(old) : Json(nullptr); }

Node default_menu(AppCore& core) {
    // The fixed layout passes through make_node like a page's request, so its items are checked
    // and numbered the same way.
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
    Build build;
    Node menu = *make_node(core, PageMenuKind::Menu, layout, build);
    // Each call builds and registers a fresh tree with new rids; earlier defaults are left as they
    // are.
    build.commit();
    return menu;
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
    // Every change refreshes the shown menus, so pop-ups, menu bars and trays follow it.
    auto changed = [](AppCore& c) -> InvokeResult {
        refresh_page_menus(c);
        return Json(nullptr);
    };
    auto insert_at = [changed](AppCore& c, const InvokeRequest& r, const Node& menu, std::optional<size_t> at) -> InvokeResult {
        auto children = children_for(menu, r.args.value("items", Json(nullptr)));
        if (!children) return fail(children.error());
        // A position equal to the current size appends. Anything larger fails before anything is
        // linked.
        size_t position = at.value_or(menu->children.size());
        if (position > menu->children.size()) return fail("position " + std::to_string(position) + " is past the end");
        // The children are linked first because fits measures the tree with them in place. With
        // three children, inserting two at position 1 and failing calls unlink_range(menu, 1, 2),
        // which removes exactly those two.
        link(menu, menu->children.begin() + static_cast<std::ptrdiff_t>(position), *children);
        if (auto ok = fits(menu); !ok) {
            unlink_range(menu, position, children->size());
            return fail(ok.error());
        }
        return changed(c);
    };
    auto unavailable = [](const char* name) -> Handler {
        return [name](AppCore&, const InvokeRequest&) -> InvokeResult {
            return fail(std::string("plugin:menu|") + name + " is not available on this platform");
        };
    };

    std::map<std::string, Handler> commands{
        {"new", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             // A missing kind reads as empty text and is reported as "(none)".
             std::string kind_name = TRY(string_arg(r, "kind", ""));
             auto kind = page_menu_kind(kind_name);
             if (!kind) return fail("unknown menu kind " + (kind_name.empty() ? std::string("(none)") : quoted_prefix(kind_name)));
             Build build;
             auto node = make_node(c, *kind, r.args.value("options", Json::object()), build);
             if (!node) return fail(node.error());
             // Inline submenus may hold large or deep menus they name; the whole must still fit.
             if (auto ok = fits(*node); !ok) return fail(ok.error());
             // An early return leaves the Build uncommitted, and its destructor unlinks everything
             // this call made.
             build.commit();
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
             // Only the first occurrence is removed when the item stands in the menu twice.
             auto it = std::ranges::find(m->children, *item);
             if (it == m->children.end()) return fail("the item is not in this menu");
             unlink(m, it);
             return changed(c);
         })},
        {"remove_at", on_node([](AppCore& c, const InvokeRequest& r, const Node& m) -> InvokeResult {
             Json position = r.args.value("position", Json(nullptr));
             if (!position.is_number_unsigned()) return fail("invalid args `position` for command `remove_at`");
             size_t at = position.get<size_t>();
             // Unlike remove, which fails, a position past the end or a target without items
             // answers null.
             if (!m->has_children() || at >= m->children.size()) return Json(nullptr);
             Node removed = m->children[at];
             unlink(m, m->children.begin() + static_cast<std::ptrdiff_t>(at));
             // The removed item stays registered under its rid, so the page may still use the
             // answered reference.
             refresh_page_menus(c);
             return ref_of(removed);
         })},
        {"items", on_node([](AppCore&, const InvokeRequest&, const Node& m) -> InvokeResult {
             Json list = Json::array();
             for (const auto& child : m->children) list.push_back(ref_of(child));
             return list;
         })},
        {"get", on_node([](AppCore&, const InvokeRequest& r, const Node& m) -> InvokeResult {
             std::string id = TRY(string_arg(r, "id", ""));
             std::unordered_set<const PageMenuNode*> seen;
             // Depth first in child order: each child is compared before its own subtree is
             // searched, so a match deep in the first child wins over a later sibling. The node
             // itself is never matched.
             std::function<Node(const Node&)> find = [&](const Node& n) -> Node {
                 if (!seen.insert(n.get()).second) return nullptr;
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
             // Only one page pop-up exists at a time, so an earlier one is destroyed before the
             // new one is built.
             if (shown.popup) gtk_widget_destroy(shown.popup);
             GtkWidget* menu = gtk_menu_of(c, m, false, window->label());
             shown.popup = menu;
             gtk_menu_attach_to_widget(GTK_MENU(menu), toplevel, nullptr);
             // The handler clears the record only if it still points at this menu, so destroying
             // an old pop-up never clears a newer one.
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
             // The extra reference is taken because freeing the event releases the window it
             // holds.
             trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
             trigger->button.time = GDK_CURRENT_TIME;
             trigger->button.button = GDK_BUTTON_PRIMARY;
             // The pointer device is attached so GTK has a device to grab for the menu.
             if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk)))
                 gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
             if (!pos) {
                 gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
             } else {
                 // A 1×1 rectangle at the given point in the window, with both gravities
                 // north-west, puts the menu's top-left corner on that point.
                 GdkRectangle rect{pos->first, pos->second, 1, 1};
                 gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                        trigger);
             }
             gdk_event_free(trigger);
             return Json(nullptr);
         })},
        {"set_as_app_menu", [](AppCore& c, const InvokeRequest& r) -> InvokeResult {
             Node menu;
             // A missing or null rid clears the application's menu bar.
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
             // Answers the menu that was replaced, or null, so the page can put it back.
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
                 // When no bar of its own is left, the window shows the application bar if there
                 // is one; otherwise its bar is cleared here.
                 if (!page_menus().shown.app_bar) set_window_menu_bar(*window, nullptr);
             }
             refresh_page_menus(c);
             return previous;
         }},
        {"text", on_node([](AppCore&, const InvokeRequest&, const Node& n) -> InvokeResult { return n->text; })},
        {"set_text", on_node([changed](AppCore& c, const InvokeRequest& r, const Node& n) -> InvokeResult {
             Json text = r.args.value("text", Json(nullptr));
             if (!text.is_string()) return fail("invalid args `text` for command `set_text`");
             // The new text has the same byte limit as text given at creation.
             if (auto ok = check_text("a menu item's text", text.get_ref<const std::string&>(), kMaxLabelBytes); !ok)
                 return fail(ok.error());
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
             // A null accelerator removes the current one.
             if (accel.is_null()) {
                 n->accelerator.reset();
                 return changed(c);
             }
             if (!accel.is_string()) return fail("invalid args `accelerator` for command `set_accelerator`");
             auto parsed = accelerator_of(accel);
             if (!parsed) return fail(parsed.error());
             n->accelerator = std::move(*parsed);
             return changed(c);
         })},
        {"is_checked", on_node([](AppCore&, const InvokeRequest&, const Node& n) -> InvokeResult {
             // Only check items carry a checked state, so every other kind fails.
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
             // The icon is reset first, so a null argument leaves the item with no icon.
             n->icon.reset();
             if (*icon) n->icon = menu_icon(std::move(**icon));
             return changed(c);
         })},
        {"set_as_windows_menu_for_nsapp", unavailable("set_as_windows_menu_for_nsapp")},
        {"set_as_help_menu_for_nsapp", unavailable("set_as_help_menu_for_nsapp")},
    };
    // Every command in the table refreshes the shown menus itself after a change; reading commands
    // leave them as they are.
    return std::make_unique<TableArea>("menu", std::move(commands));
}

}  // namespace velnor::fw
