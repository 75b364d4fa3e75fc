#pragma once
// Runs the real program under the test's own desktop: a private session bus
// with a fake StatusNotifierWatcher (the test's tray host), temporary home
// and data folders, and the page probe hook. The display is the one of
// scripts/with-desktop.sh. The test process is a child subreaper, so the
// program's web processes are reaped here too when the program has ended.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velnor::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Polls `ready` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline = kDeadline) {
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ready();
}

// As a window manager's close button does: WM_DELETE_WINDOW to the window.
inline void send_close_request(Display* display, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &event);
    XFlush(display);
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velnor-program-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exit code of `pid` once it has ended, or nullopt at the deadline.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds deadline = kDeadline) {
    std::optional<int> code;
    eventually([&] {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return done == pid || done < 0;
    }, deadline);
    return code;
}

// Reaps every remaining child (the program's web processes end with it).
inline void reap_children() {
    eventually([] {
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    }, std::chrono::seconds(10));
}

// A session bus of the test's own: nothing is started on demand.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        fs::create_directories(dir / "services");
        std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" << dir.string() << "</listen>"
            "<servicedir>" << (dir / "services").string() << "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        pid_ = spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir / "bus.conf").string()},
                     env, fds[1], -1);
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        address_ = line;
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The tray host's side: org.kde.StatusNotifierWatcher on the private bus,
// recording each item that registers, with calls back into the items.
class FakeWatcher {
public:
    // Without `host_now` the bus has no tray host until become_host().
    FakeWatcher(const std::string& address, bool host_now) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << "bus: " << error->message;
            g_error_free(error);
        } else {
            static const char* xml =
                "<node><interface name='org.kde.StatusNotifierWatcher'>"
                "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
                "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
                "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                "<property name='ProtocolVersion' type='i' access='read'/>"
                "</interface></node>";
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeWatcher::method, &FakeWatcher::property, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(node);
            if (host_now) become_host();
        }
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }

    ~FakeWatcher() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void become_host() {
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (owned) g_variant_unref(owned);
    }

    std::vector<std::pair<std::string, std::string>> items() {  // (sender, service)
        std::lock_guard lock(mutex_);
        return items_;
    }

    // A registered item as a host reaches it. An item registered by object
    // path is the sender's; one registered by name sits at the default path.
    struct Item {
        std::string name;
        std::string path;
        bool operator==(const Item&) const = default;
    };
    std::vector<Item> item_addresses() {
        std::vector<Item> out;
        for (const auto& [sender, service] : items()) {
            Item item = service.starts_with("/") ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
        }
        return out;
    }

    // Calls a method at `path` of the item's bus name; the reply, or nullptr
    // with the error in `error_text` (a failure of the test without it).
    GVariant* call_at(const Item& item, const char* path, const char* interface, const char* method, GVariant* args,
                      const char* reply_type = nullptr, std::string* error_text = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, item.name.c_str(), path, interface, method, args,
                                                      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            if (error_text) *error_text = error->message;
            else ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // Calls a method on the first registered item; the reply or nullptr.
    GVariant* call_item(const char* path, const char* interface, const char* method, GVariant* args,
                        const char* reply_type = nullptr) {
        auto all = item_addresses();
        if (all.empty()) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        return call_at(all.front(), path, interface, method, args, reply_type);
    }

    GVariant* property_of(const Item& item, const char* name, std::string* error_text = nullptr) {
        GVariant* reply = call_at(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error_text);
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    GVariant* item_property(const char* name) {
        auto all = item_addresses();
        return all.empty() ? nullptr : property_of(all.front(), name);
    }

    void activate() {
        if (GVariant* r = call_item("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)))
            g_variant_unref(r);
    }

    struct MenuEntry {
        int id;
        std::string label;
        bool enabled;
    };

    std::vector<MenuEntry> menu() {
        auto all = item_addresses();
        return all.empty() ? std::vector<MenuEntry>{} : menu_of(all.front());
    }

    // The top level of the item's exported menu.
    std::vector<MenuEntry> menu_of(const Item& item) {
        std::vector<MenuEntry> out;
        GVariant* path = property_of(item, "Menu");
        if (!path) return out;
        std::string menu_path = g_variant_get_string(path, nullptr);
        g_variant_unref(path);
        if (menu_path == "/") return out;  // the item has no menu
        const gchar* no_props[] = {nullptr};
        GVariant* layout = call_at(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii^as)", 0, -1, no_props), "(u(ia{sv}av))");
        if (!layout) return out;
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry entry{0, "", true};
            GVariant* props = nullptr;
            GVariant* grandchildren = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
            const char* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
            out.push_back(entry);
            g_variant_unref(props);
            g_variant_unref(grandchildren);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        menu_path_ = menu_path;
        return out;
    }

    // Chooses the menu item with this label, as the host does on a click.
    bool click(const std::string& label) {
        auto all = item_addresses();
        return !all.empty() && click_on(all.front(), label);
    }

    bool click_on(const Item& item, const std::string& label) {
        for (const auto& entry : menu_of(item))
            if (entry.label == label) return send_click(item, menu_path_, entry.id);
        return false;
    }

    // The host's click on menu item `id`, as hosts send it: without waiting
    // for a reply (after "quit" none may come).
    bool send_click(const Item& item, const std::string& menu_path, int id) {
        GDBusMessage* message = g_dbus_message_new_method_call(item.name.c_str(), menu_path.c_str(),
                                                               "com.canonical.dbusmenu", "Event");
        g_dbus_message_set_body(message, g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        gboolean sent = g_dbus_connection_send_message(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
        return sent;
    }

    // The item's menu path, as its Menu property names it.
    std::string menu_path_of(const Item& item) {
        GVariant* path = property_of(item, "Menu");
        if (!path) return {};
        std::string out = g_variant_get_string(path, nullptr);
        g_variant_unref(path);
        return out;
    }

private:
    static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        if (std::string(name) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            self->items_.emplace_back(sender, service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        std::string prop = name;
        if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (prop == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : self->items()) g_variant_builder_add(&list, "s", item.second.c_str());
        return g_variant_builder_end(&list);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> items_;
    std::string menu_path_;
};

// The registered item whose Id is `id`, once the host has it.
inline std::optional<FakeWatcher::Item> item_with_id(FakeWatcher& tray, const std::string& id) {
    std::optional<FakeWatcher::Item> found;
    eventually([&] {
        for (const auto& item : tray.item_addresses()) {
            std::string error;
            GVariant* value = tray.property_of(item, "Id", &error);
            if (!value) continue;
            const bool match = g_variant_get_string(value, nullptr) == id;
            g_variant_unref(value);
            if (match) {
                found = item;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The menu of the program's own tray icon, as the host shows it.
inline const std::vector<std::string> kOwnMenu = {"Apri Velnor Drive", "Carica file…", "—", "Esci"};

// What the X server knows of the program's window.
struct WindowFacts {
    bool found = false;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool viewable = false;
};

class XWindows {
public:
    XWindows() : display_(XOpenDisplay(nullptr)) {
        // Windows of parallel tests come and go between a query and a read.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XWindows() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // The titled top-level window of process `pid`.
    WindowFacts facts(pid_t pid) {
        WindowFacts out;
        Window w = find(pid);
        if (!w) return out;
        out.found = true;
        out.title = text_property(w, "_NET_WM_NAME");
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, w, &attrs)) {
            out.width = attrs.width;
            out.height = attrs.height;
            out.viewable = attrs.map_state == IsViewable;
        }
        XSizeHints hints;
        long supplied = 0;
        if (XGetWMNormalHints(display_, w, &hints, &supplied) && (hints.flags & PMinSize)) {
            out.min_width = hints.min_width;
            out.min_height = hints.min_height;
        }
        return out;
    }

    // Places the window and puts it on top (there is no window manager to ask).
    void move_to_top(pid_t pid, int x, int y) {
        Window w = find(pid);
        if (!w) return;
        XMoveWindow(display_, w, x, y);
        XRaiseWindow(display_, w);
        XSync(display_, False);
    }

    // Whether a shown pop-up (an override-redirect window: a menu) holds the
    // point of the screen.
    bool popup_at(int x, int y) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        XSync(display_, False);
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attrs;
            found = XGetWindowAttributes(display_, children[i], &attrs) && attrs.override_redirect &&
                    attrs.map_state == IsViewable && x >= attrs.x && x < attrs.x + attrs.width && y >= attrs.y &&
                    y < attrs.y + attrs.height;
        }
        if (children) XFree(children);
        return found;
    }

    // As a window manager's close button does: WM_DELETE_WINDOW.
    void request_close(pid_t pid) {
        Window w = find(pid);
        if (!w) return;
        send_close_request(display_, w);
    }

private:
    std::string text_property(Window w, const char* name) {
        Atom atom = XInternAtom(display_, name, False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, w, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success && data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    Window find(pid_t pid) {
        Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        XSync(display_, False);
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
        int best_area = 100;
        for (unsigned int i = 0; i < count; ++i) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n,
                                   &after, &data) == Success && data) {
                long value = *reinterpret_cast<long*>(data);
                XFree(data);
                XWindowAttributes attrs;
                // GTK's client leader carries the pid too; it is the tiny one.
                if (value == pid && XGetWindowAttributes(display_, children[i], &attrs) &&
                    attrs.width * attrs.height > best_area) {
                    best_area = attrs.width * attrs.height;
                    found = children[i];
                }
            }
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_;
};

// One run of build/velnor-drive with its own bus, tray host, folders and probe.
class ProgramRun {
public:
    struct Options {
        std::string probe;  // script run in the page once it has loaded
        std::function<void(const fs::path& home)> prepare;
        std::vector<std::string> unset;  // variables the program does not get, e.g. "DISPLAY"
        bool tray_host_later = false;    // the tray host appears only with watcher().become_host()
        fs::path home;                   // a home of an earlier run, to start again on its data
        std::vector<std::string> env;    // extra NAME=VALUE for the program
        // GLib's criticals and warnings on stderr fail the test unless allowed:
        // each is a fault of ours (a freed view, a bad string) seen by GLib first.
        bool glib_warnings_allowed = false;
    };

    explicit ProgramRun(Options options)
        : bus_(dir_.path() / "bus"), watcher_(bus_.address(), !options.tray_host_later),
          glib_warnings_allowed_(options.glib_warnings_allowed) {
        home_ = options.home.empty() ? dir_.path() / "home" : options.home;
        fs::create_directories(home_ / ".local/share");
        fs::create_directories(home_ / ".cache");
        fs::create_directories(home_ / ".config");
        if (options.prepare) options.prepare(home_);
        std::ofstream(dir_.path() / "probe.js") << probe_prelude() << options.probe;

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_", "VELNOR_TEST_PROBE="})
                if (var.starts_with(drop)) var.clear();
            for (const auto& name : options.unset)
                if (var.starts_with(name + "=")) var.clear();
            if (!var.empty()) env.push_back(var);
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        env.push_back("HOME=" + home_.string());
        env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
        env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
        env.push_back("VELNOR_TEST_PROBE=" + (dir_.path() / "probe.js").string());
        env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
        env.push_back("NO_AT_BRIDGE=1");  // the private bus has no accessibility bus to warn about
        env.insert(env.end(), options.env.begin(), options.env.end());

        out_path_ = dir_.path() / "stdout";
        err_path_ = dir_.path() / "stderr";
        FILE* out = std::fopen(out_path_.c_str(), "w");
        FILE* err = std::fopen(err_path_.c_str(), "w");
        pid_ = spawn({VELNOR_BINARY_DIR "/velnor-drive"}, env, fileno(out), fileno(err));
        std::fclose(out);
        std::fclose(err);
    }

    ~ProgramRun() {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
        if (!glib_warnings_allowed_) {
            for (const auto& line : glib_warnings()) ADD_FAILURE() << "the program's stderr: " << line;
        }
    }

    // The lines of stderr in which GLib reports a critical or a warning.
    std::vector<std::string> glib_warnings() const {
        std::vector<std::string> found;
        std::istringstream lines(stderr_text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos)
                found.push_back(line);
        return found;
    }

    pid_t pid() const { return pid_; }
    const std::string& bus_address() const { return bus_.address(); }
    FakeWatcher& watcher() { return watcher_; }
    std::string stderr_text() const { return read_text(err_path_); }
    const fs::path& home() const { return home_; }

    // Every message the probe has posted so far.
    std::vector<Json> probes() const {
        std::vector<Json> out;
        std::istringstream lines(read_text(out_path_));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("probe: ")) out.push_back(Json::parse(line.substr(7), nullptr, false));
        return out;
    }

    // The first probe message with `key`, waiting for it.
    std::optional<Json> probe_with(const std::string& key, std::chrono::milliseconds deadline = kDeadline) {
        std::optional<Json> found;
        eventually([&] {
            for (auto& p : probes())
                if (p.is_object() && p.contains(key)) {
                    found = p;
                    return true;
                }
            return false;
        }, deadline);
        return found;
    }

    bool tray_registered() {
        return eventually([&] { return !watcher_.items().empty(); });
    }

    std::optional<int> wait_exit_code(std::chrono::milliseconds deadline = kDeadline) {
        if (!exit_code_) exit_code_ = wait_exit(pid_, deadline);
        return exit_code_;
    }

    // Ends the program the regular way: the tray item "Esci".
    std::optional<int> quit() {
        if (!tray_registered() || !watcher_.click("Esci")) return std::nullopt;
        return wait_exit_code();
    }

private:
    // Helpers for probe scripts: post(m) prints a probe line; call(cmd, args)
    // invokes like the page's bindings; events are posted as {event: …}.
    static std::string probe_prelude() {
        return R"js(
const post = (m) => window.webkit.messageHandlers.velnorProbe.postMessage(m);
const call = (() => {
  const waiting = new Map();
  let next = 1;
  window.addEventListener('velnor:reply', (e) => {
    const space = e.detail.indexOf(' ');
    const settle = waiting.get(e.detail.slice(0, space));
    if (settle) settle(JSON.parse(e.detail.slice(space + 1)));
  });
  return (cmd, args, target = window) => new Promise((resolve) => {
    const id = 'probe-' + next++;
    waiting.set(id, resolve);
    if (target.dispatchEvent(new CustomEvent('velnor:invoke', { detail: id + ' ' + JSON.stringify({ cmd, args: args ?? {} }), cancelable: true })))
      resolve({ transportError: 'no bridge' });
  });
})();
{
  const page = window.__velnorEvent;
  window.__velnorEvent = (e) => { post({ event: e }); if (typeof page === 'function') page(e); };
}
)js";
    }

    // Constructed first and destroyed last: once the bus is gone too, every
    // child and orphaned grandchild is reaped.
    struct Reaper {
        Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
        ~Reaper() { reap_children(); }
    } reaper_;
    TempDir dir_;
    PrivateBus bus_;
    FakeWatcher watcher_;
    fs::path home_;
    fs::path out_path_;
    fs::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    bool glib_warnings_allowed_ = false;
};

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The resident memory of a process in KiB, 0 when it cannot be read.
inline long rss_kib(pid_t pid) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// A line of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"), -1 when it cannot be read.
inline long status_kb(pid_t pid, const char* key) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key)) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Starts the peak ("VmHWM") again from the present size.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

#ifdef __SANITIZE_ADDRESS__
// Freed memory waits in AddressSanitizer's quarantine and every block carries
// redzones, so the program's peak is larger and its work slower.
inline constexpr long kSanitizerFactor = 3;
#else
inline constexpr long kSanitizerFactor = 1;
#endif

// The longest a test lets the main thread keep the tray host waiting. The
// program's goal is 100 ms, measured by the benchmark of hostile calls
// (bench/calls); a test shares the machine with a parallel suite, and runs
// slower under AddressSanitizer, so it asserts a bound that holds there too
// (1 s did not, with eight builds and tests beside it) and still fails the
// stalls of many seconds of a parse or a build on the main thread.
inline constexpr std::chrono::milliseconds kMainThreadBound{kSanitizerFactor > 1 ? 4000 : 2000};

// How long the program's main thread keeps the tray host waiting: from a
// thread of its own, asks the first tray item for a property over and over
// and keeps the longest wait for an answer (the item answers on the main
// thread).
class MainThreadProbe {
public:
    explicit MainThreadProbe(FakeWatcher& watcher) : watcher_(watcher) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto items = watcher_.item_addresses();
                if (!items.empty()) {
                    const auto start = Clock::now();
                    std::string error;
                    if (GVariant* value = watcher_.property_of(items.front(), "Status", &error)) g_variant_unref(value);
                    const auto waited = Clock::now() - start;
                    std::lock_guard lock(mutex_);
                    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(waited));
                    ++answers_;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~MainThreadProbe() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::milliseconds longest() {
        std::lock_guard lock(mutex_);
        return longest_;
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    FakeWatcher& watcher_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::chrono::milliseconds longest_{0};
    int answers_ = 0;
};

// One case the page plays once the tray's "Carica file…" is clicked, with
// what it cost: the probe it ends with (none past the memory bound or the
// deadline: the program is not waited for then, it would take the machine
// with it), its peak memory over what the program held before, and how long
// the main thread kept the host waiting meanwhile.
struct MeasuredCase {
    std::optional<Json> done;
    long peak_growth_mb = 0;
    std::chrono::milliseconds longest{};
    int answers = 0;
};

inline MeasuredCase measure_case(ProgramRun& run, const std::string& name, std::chrono::seconds deadline) {
    const pid_t pid = run.pid();
    const long before_kb = status_kb(pid, "VmRSS:");
    reset_peak(pid);
    MainThreadProbe main_thread(run.watcher());
    MeasuredCase out;
    const bool clicked = run.watcher().click("Carica file…");
    EXPECT_TRUE(clicked);
    long peak_kb = 0;
    if (clicked) {
        eventually([&] {
            peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM:"));
            for (auto& p : run.probes())
                if (p.value("done", "") == name) out.done = p;
            return out.done || peak_kb - before_kb > kSanitizerFactor * 1024 * 1024;
        }, deadline);
    }
    main_thread.stop();
    peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM:"));
    out.peak_growth_mb = (peak_kb - before_kb) / 1024;
    out.longest = main_thread.longest();
    out.answers = main_thread.answers();
    return out;
}

}  // namespace velnor::testing
