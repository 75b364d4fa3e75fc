// A tray icon as a StatusNotifierItem: the item object on the session bus
// under a name and a path of its own, registered with the host's
// StatusNotifierWatcher whenever one is (or comes) on the bus, and its menu
// exported by a DbusmenuServer. Activate is the host's left click,
// SecondaryActivate its middle click; the host opens the exported menu on a
// right click by itself.
//
// Every item shares the process's one session connection (the menu server
// exports there), so only the first item sits at the protocol's default path
// and registers by name; the others register by object path, which the host
// pairs with the sender.
//
// A host's click reaches an item later than it arrives (the menu server
// queues it with a reference to the exported item), so what a click needs is
// owned by the exported item itself and reaches the icon only while the icon
// lives: a new menu or a removed icon leaves queued clicks harmless.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "framework/app/app_core.h"
#include "framework/tray/menu.h"

namespace velnor::fw {

namespace {

// The first item's object path, which is also the protocol's default path; by_name compares
// item_path_ with it to decide whether the item registers by bus name or by path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The watcher's bus name doubles as its interface name in RegisterStatusNotifierItem; publish
// watches this name, so a host that starts later still receives the item.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data parsed in start; publish registers its only interface, whose properties are
// answered by get_property and whose methods by method_call. Every property is read-only, so the
// vtable has no setter.
constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Numbers items across the whole process and is never decremented, so numbers are never reused:
// once the first item is removed, the next one still gets 2 and does not take the default path.
std::atomic<int> item_count{0};

// The constructor only picks names and paths. start validates the settings and asks for the shared
// session bus. bus_arrived stores the connection and calls publish, which registers the object,
// exports the menu, owns the name and watches for the watcher. register_with_watcher runs once
// both the name and the watcher are present. Setters may run at any point; they update stored
// state and emit change signals only once the object is registered.
class StatusNotifierItem final : public TrayIcon {
public:
    // The built_* members read settings_ after it has been moved into place, which works because
    // settings_ is declared before them. built_icon_name_ keeps the theme name only when
    // theme_has_icon accepts it, so an unknown name leaves the pixels as the icon.
    StatusNotifierItem(AppCore& core, TrayIconSettings settings)
        : core_(core),
          settings_(std::move(settings)),
          built_icon_(settings_.icon),
          built_icon_name_(theme_has_icon(settings_.icon_name) ? settings_.icon_name : std::string()),
          icon_name_(built_icon_name_),
          built_menu_(settings_.menu),
          title_(core.context.package_info.name),
          self_(std::make_shared<StatusNotifierItem*>(this)) {
        // With process id 4321, the first item gets "org.kde.StatusNotifierItem-4321-1",
        // "/MenuBar" and "/StatusNotifierItem"; the third gets "-4321-3", "/MenuBar3" and
        // "/StatusNotifierItem3". The bus name always carries the number, so it stays unique even
        // where the paths need none.
        int n = ++item_count;
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n);
        menu_path_ = "/MenuBar" + (n > 1 ? std::to_string(n) : std::string());
        item_path_ = kItemPath + (n > 1 ? std::to_string(n) : std::string());
    }

    ~StatusNotifierItem() override {
        // A connection still on its way finds no item when it arrives. It is
        // not cancelled: the process shares it, and a cancelled first
        // connect leaves it broken for everyone who asks after.
        if (pending_) pending_->item = nullptr;
        // A host that knows the item by path keeps it as long as the process
        // is on the bus; told it is passive, it hides it.
        if (!by_name() && registered_) signal("NewStatus", g_variant_new("(s)", "Passive"));
        // The ids stay zero when publish never ran, for instance when the bus never arrived, and
        // such items skip these calls. Members are then destroyed in reverse order, self_ before
        // root_ and server_, so a click still queued on the exported menu finds the icon gone.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (own_id_) g_bus_unown_name(own_id_);
        if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    }

    // Nothing here waits on the bus: the window maps meanwhile, and the item
    // is published with whatever the setters left once the connection is up.
    std::expected<void, std::string> start() {
        // start checks the same limits the setters apply, before the bus is requested, so a failed
        // start leaves no pending request behind.
        if (auto ok = check_text("a tray icon's id", settings_.id, kMaxIdBytes); !ok) return ok;
        if (auto ok = check_text("a tray icon's tooltip", settings_.tooltip, kMaxTooltipBytes); !ok) return ok;
        if (settings_.menu)
            if (auto ok = check_menu(*settings_.menu); !ok) return ok;
        GError* error = nullptr;
        node_.reset(g_dbus_node_info_new_for_xml(kItemXml, &error));
        if (!node_) return fail("tray icon: ", error);
        // The callback deletes this PendingBus on every path; the destructor only clears its item
        // pointer.
        pending_ = new PendingBus{this};
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &StatusNotifierItem::bus_arrived, pending_);
        return {};
    }

    const std::string& id() const override { return settings_.id; }
    AppHandle app_handle() const override { return core_.handle(); }
    std::string bus_name() const override { return bus_name_; }
    std::string object_path() const override { return item_path_; }

    // Before publication only the stored text changes; the host reads it through get_property once
    // the item is registered. The other setters work the same way.
    std::expected<void, std::string> set_tooltip(std::string tooltip) override {
        if (auto ok = check_text("a tray icon's tooltip", tooltip, kMaxTooltipBytes); !ok) return ok;
        settings_.tooltip = std::move(tooltip);
        signal("NewToolTip", nullptr);
        return {};
    }
    // An empty theme name makes the new pixels the icon and drops any theme icon kept from the
    // build.
    std::expected<void, std::string> set_icon(std::optional<Image> icon) override {
        return show_icon(std::move(icon), "");
    }
    // A menu that fails the check leaves the current one in place. Passing no menu exports an
    // empty root and makes the Menu property "/".
    std::expected<void, std::string> set_menu(std::optional<Menu> menu) override {
        if (menu)
            if (auto ok = check_menu(*menu); !ok) return ok;
        settings_.menu = std::move(menu);
        export_menu();
        return {};
    }
    std::expected<void, std::string> set_title(std::string title) override {
        if (auto ok = check_text("a tray icon's title", title, kMaxLabelBytes); !ok) return ok;
        title_ = std::move(title);
        signal("NewTitle", nullptr);
        return {};
    }
    // The Status property reads visible_ afresh whenever the host asks.
    std::expected<void, std::string> set_visible(bool visible) override {
        visible_ = visible;
        signal("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
        return {};
    }
    std::expected<void, std::string> set_show_menu_on_left_click(bool on) override {
        settings_.show_menu_on_left_click = on;
        // The item's interface has no signal of its own for this property.
        if (bus_ && object_id_) {
            // The value is sent as the standard PropertiesChanged signal, with ItemIsMenu as the
            // only changed property.
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&changed, "{sv}", "ItemIsMenu", g_variant_new_boolean(on));
            g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged",
                                          g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierItem", &changed, nullptr),
                                          nullptr);
        }
        return {};
    }
    // Restores both the pixels and the theme name captured at construction.
    std::expected<void, std::string> restore_built_icon() override { return show_icon(built_icon_, built_icon_name_); }
    // Goes through set_menu, so the built menu is checked again and exported like any new one.
    std::expected<void, std::string> restore_built_menu() override { return set_menu(built_menu_); }

private:
    std::expected<void, std::string> show_icon(std::optional<Image> icon, std::string name) {
        settings_.icon = std::move(icon);
        icon_name_ = std::move(name);
        signal("NewIcon", nullptr);
        return {};
    }

    // What the connection's callback gets instead of the item, which may be
    // gone by then.
    struct PendingBus {
        StatusNotifierItem* item;
    };

    struct NodeInfoUnref {
        void operator()(GDBusNodeInfo* node) const { g_dbus_node_info_unref(node); }
    };

    // The unique_ptr frees the PendingBus on each return path. A null item means the icon was
    // destroyed while the connection was pending, and the connection is simply dropped.
    static void bus_arrived(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingBus> pending(static_cast<PendingBus*>(data));
        GError* error = nullptr;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
        StatusNotifierItem* self = pending->item;
        if (!self) {
            g_clear_error(&error);
            return;
        }
        // Cleared first, so the destructor never writes into the PendingBus that is freed on
        // return.
        self->pending_ = nullptr;
        if (!bus) {
            // No session bus means no host either: the program runs on without a tray.
            g_clear_error(&error);
            return;
        }
        self->bus_ = std::move(bus);
        if (auto published = self->publish(); !published)
            std::fprintf(stderr, "%s\n", published.error().c_str());
    }

    // The object is registered before the menu is exported and before the name is owned and the
    // watcher watched, so the item path already answers by the time register_with_watcher can run.
    // If registration fails, the function returns before taking the name or the watch.
    std::expected<void, std::string> publish() {
        GError* error = nullptr;
        // One static vtable serves all items; each item passes itself as user data to the
        // callbacks.
        static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::method_call, &StatusNotifierItem::get_property,
                                                    nullptr, {}};
        object_id_ = g_dbus_connection_register_object(bus_.get(), item_path_.c_str(), node_->interfaces[0], &vtable,
                                                       this, nullptr, &error);
        if (!object_id_) return fail("tray icon: ", error);
        // Exports any menu set before the bus arrived, since export_menu does nothing while bus_
        // is null.
        export_menu();
        own_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &StatusNotifierItem::name_acquired, nullptr, this, nullptr);
        watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierItem::watcher_appeared, nullptr, this, nullptr);
        return {};
    }

    // What a click on one exported item needs; owned by that item.
    struct ItemRef {
        // Held weakly, so a queued click cannot keep the icon alive and finds nothing once self_
        // is destroyed.
        std::weak_ptr<StatusNotifierItem*> item;
        // The id copied here is what MenuEvent reports.
        std::string id;
        std::function<void()> on_activate;  // the item's own receiver, if it has one
    };

    // Destroy notify for the signal connection; it frees the ItemRef when that connection goes
    // away.
    static void free_item_ref(gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }

    // Takes over the error and frees it, so callers can hand in their GError and return the result
    // directly.
    static std::expected<void, std::string> fail(const std::string& prefix, GError* error) {
        std::string text = prefix + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(text);
    }

    // Without a registered object the signal is dropped; a floating args variant is then sunk and
    // released, since no emit call consumes it.
    void signal(const char* name, GVariant* args) {
        if (bus_ && object_id_)
            g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), "org.kde.StatusNotifierItem", name,
                                          args, nullptr);
        else if (args)
            g_variant_unref(g_variant_ref_sink(args));
    }

    // The server is created once per item at menu_path_ and then reused. Each call builds a whole
    // new root and replaces the previous one, whose items keep their own ItemRefs for clicks
    // already queued.
    void export_menu() {
        if (!bus_) return;
        if (!server_) server_.reset(dbusmenu_server_new(menu_path_.c_str()));
        GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
        if (settings_.menu)
            for (const auto& entry : settings_.menu->items) append_item(root.get(), entry);
        dbusmenu_server_set_root(server_.get(), root.get());
        root_ = std::move(root);
    }

    // Separators get only their type and no handler. Submenu items get their children but no
    // handler of their own. Normal and Check items get item_activated with a fresh ItemRef that
    // copies the item's id and receiver.
    void append_item(DbusmenuMenuitem* parent, const MenuItem& entry) {
        GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
        if (entry.kind == MenuItemKind::Separator) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
            dbusmenu_menuitem_child_append(parent, item.get());
            return;
        }
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        // The check state is exported exactly as given; item_activated does not flip it.
        if (entry.kind == MenuItemKind::Check) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (entry.icon) set_icon_data(item.get(), *entry.icon);
        if (entry.kind == MenuItemKind::Submenu) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            for (const auto& child : entry.children) append_item(item.get(), child);
        } else {
            g_signal_connect_data(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                  G_CALLBACK(&StatusNotifierItem::item_activated),
                                  new ItemRef{self_, entry.id, entry.on_activate}, &StatusNotifierItem::free_item_ref,
                                  GConnectFlags{});
        }
        dbusmenu_menuitem_child_append(parent, item.get());
    }

    static void set_icon_data(DbusmenuMenuitem* item, const Image& icon) {
        // Only an image of exactly width*height*4 RGBA bytes with a non-zero width gets an icon;
        // 16x16 needs 1024 bytes. The pixbuf wraps the pixels without copying them, is used only
        // within this call, and is encoded to PNG for the icon-data property.
        if (icon.width == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) return;
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                              static_cast<int>(icon.width * 4), nullptr, nullptr));
        gchar* png = nullptr;
        gsize size = 0;
        if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) {
            dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                      reinterpret_cast<const guchar*>(png), size);
            g_free(png);
        }
    }

    // Connected only for Normal and Check items. The checks run in order: the icon must still
    // live, then the item must be enabled, then the call goes to the item's own receiver or the
    // tray's menu handler.
    static void item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* ref = static_cast<ItemRef*>(data);
        // A click queued for an icon removed since is no choice.
        auto anchor = ref->item.lock();
        if (!anchor) return;
        StatusNotifierItem* self = *anchor;
        // The host may send events for disabled items; they are not choices.
        if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
        // The receiver may export a new menu or remove the icon: it runs on copies.
        if (ref->on_activate) {
            auto receiver = ref->on_activate;
            receiver();
        } else if (self->settings_.on_menu_event) {
            AppHandle app = self->core_.handle();
            auto handler = self->settings_.on_menu_event;
            handler(app, MenuEvent{ref->id});
        }
    }

    // Every host method is reported as a Click with the button Up; the host's coordinates are not
    // passed on.
    void icon_event(MouseButton button) {
        if (!settings_.on_tray_icon_event) return;
        settings_.on_tray_icon_event(*this, TrayIconEvent{TrayIconEvent::Kind::Click, button, MouseButtonState::Up});
    }

    bool by_name() const { return item_path_ == kItemPath; }

    // Called from both name_acquired and watcher_appeared; only the later of the two actually
    // sends the call. The call has no reply handler, so registered_ is set on sending, not on the
    // host's answer. A watcher that reappears triggers registration again.
    void register_with_watcher() {
        if (!name_owned_ || !watcher_present_) return;
        const std::string& service = by_name() ? bus_name_ : item_path_;
        g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
        registered_ = true;
    }

    static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->name_owned_ = true;
        self->register_with_watcher();
    }

    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        self->watcher_present_ = true;
        self->register_with_watcher();
    }

    // The reply goes out before any handler runs. Scroll and unknown methods are answered and
    // otherwise ignored.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        const std::string name = method;
        if (name == "Activate") {
            self->icon_event(MouseButton::Left);
        } else if (name == "SecondaryActivate") {
            self->icon_event(MouseButton::Middle);
        } else if (name == "ContextMenu") {
            self->icon_event(MouseButton::Right);
        }
    }

    // Swaps each RGBA pixel to ARGB: bytes R,G,B,A = 10,20,30,255 become 255,10,20,30. An image
    // whose byte count is not width*height*4 yields an empty list.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (settings_.icon && settings_.icon->rgba.size() == size_t{settings_.icon->width} * settings_.icon->height * 4) {
            // The item speaks ARGB32 in network byte order.
            const auto& rgba = settings_.icon->rgba;
            std::vector<guint8> argb(rgba.size());
            for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
                argb[i] = rgba[i + 3];
                argb[i + 1] = rgba[i];
                argb[i + 2] = rgba[i + 1];
                argb[i + 3] = rgba[i + 2];
            }
            // The bytes are copied into the variant, so the local buffer may be freed when the
            // function returns.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", static_cast<int>(settings_.icon->width),
                                  static_cast<int>(settings_.icon->height), bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Values are read on each host request, so they always reflect the latest setter calls.
    // ToolTip carries the tooltip text as its title, with an empty icon name and description and
    // the same pixmaps as the icon. Menu is "/" when there is no menu, and an unknown property
    // yields null.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierItem*>(data);
        const std::string name = property;
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(self->settings_.id.c_str());
        if (name == "Title") return g_variant_new_string(self->title_.c_str());
        if (name == "Status") return g_variant_new_string(self->visible_ ? "Active" : "Passive");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
        if (name == "IconPixmap") return self->pixmaps();
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->settings_.tooltip.c_str(), "");
        if (name == "ItemIsMenu") return g_variant_new_boolean(self->settings_.show_menu_on_left_click);
        if (name == "Menu") return g_variant_new_object_path(self->settings_.menu ? self->menu_path_.c_str() : "/");
        return nullptr;
    }

    AppCore& core_;
    TrayIconSettings settings_;
    std::optional<Image> built_icon_;
    std::string built_icon_name_;
    std::string icon_name_;  // empty while the pixels are the icon
    std::optional<Menu> built_menu_;
    std::string title_;
    bool visible_ = true;
    std::string bus_name_;
    std::string item_path_;
    std::string menu_path_;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_;
    PendingBus* pending_ = nullptr;  // owned by the connection's callback
    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<DbusmenuServer> server_;
    GObjectPtr<DbusmenuMenuitem> root_;
    std::shared_ptr<StatusNotifierItem*> self_;  // what clicks reach the icon by, while it lives
    // Each id stays zero until publish takes it; the destructor uses zero to skip the matching
    // release.
    guint object_id_ = 0;
    guint own_id_ = 0;
    guint watch_id_ = 0;
    // Both flags must be true before register_with_watcher calls the watcher.
    bool name_owned_ = false;
    bool watcher_present_ = false;
    // Set once a registration has been sent; the destructor emits Passive only for path-registered
    // items with this set.
    bool registered_ = false;
};

}  // namespace

// A failed start destroys the item at once, before any bus request has been made.
std::expected<std::unique_ptr<TrayIcon>, std::string> make_status_notifier_item(AppCore& core,
                                                                               TrayIconSettings settings) {
    auto item = std::make_unique<StatusNotifierItem>(core, std::move(settings));
    if (auto started = item->start(); !started) return std::unexpected(started.error());
    return item;
}

// The id is checked for uniqueness before the settings are moved into the item. The icon is stored
// in core.trays only if start succeeds, and the returned pointer stays valid until
// remove_tray_icon erases it.
std::expected<TrayIcon*, std::string> TrayIconBuilder::build(const AppHandle& app) {
    AppCore& core = app.core();
    if (find_tray_icon(app, settings_.id)) return std::unexpected("tray icon " + settings_.id + " already exists");
    auto item = make_status_notifier_item(core, std::move(settings_));
    if (!item) return std::unexpected(item.error());
    core.trays.push_back(std::move(*item));
    return core.trays.back().get();
}

// A linear search by id; ids are unique because build refuses a repeat.
TrayIcon* find_tray_icon(const AppHandle& app, std::string_view id) {
    for (auto& tray : app.core().trays)
        if (tray->id() == id) return tray.get();
    return nullptr;
}

// Erasing destroys the item, which runs its bus teardown, and invalidates any pointer that build
// or find_tray_icon returned for it.
bool remove_tray_icon(const AppHandle& app, std::string_view id) {
    auto& trays = app.core().trays;
    for (auto it = trays.begin(); it != trays.end(); ++it) {
        if ((*it)->id() == id) {
            trays.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace velnor::fw
