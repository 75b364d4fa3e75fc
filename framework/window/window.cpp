// Map: the bridge script between the page's world and ours · readers of the
// bridge's JS values · WindowSignals (close request → hide, state and focus
// changes, bridge messages → invocations, loads, a crashed web process,
// policy decisions) · Window::create (GTK window, web view, settings, the
// signals) · the show, hide and state commands · size and position queries
// (client area and frame told apart) · deliver_event (events to the page).
#include "framework/window/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app/app_core.h"
#include "framework/invoke/call_value.h"
#include "framework/invoke/json_text.h"
#include "framework/invoke/limits.h"
#include "framework/invoke/main_thread.h"
#include "framework/app/process.h"

namespace velnor::fw {

namespace {

constexpr const char* kDeliverEvent =
    "if (typeof window.__velnorEvent === 'function') window.__velnorEvent(JSON.parse(envelope));";

// The page's own scripts cannot see the message handler: it lives in a world
// of ours, where this bridge relays calls posted to the page's window as
// `velnor:invoke` events ("ID JSON") and answers them as `velnor:reply`
// events ("ID ENVELOPE"). Frames cannot fake what this world reads of them:
// whether they are the top frame, and their document's origin.
constexpr const char* kBridgeWorld = "velnor";
constexpr const char* kBridge = R"js(((MAX_CALL_UNITS, PART_UNITS, OVERSIZED) => {
  const handler = window.webkit.messageHandlers.velnor;
  const top = window === window.top;
  const post = (message) => handler.postMessage({ top, origin: location.origin, ...message });
  // Names this bridge's large calls apart from those of the bridges of other frames.
  // (randomUUID is missing where the context is not secure, as in a data: frame.)
  const stream = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
  let nextLarge = 0;
  const inParts = async (text) => {
    const id = stream + ' ' + nextLarge++;
    for (let at = 0; ; ) {
      let end = Math.min(text.length, at + PART_UNITS);
      // A part never ends between the two halves of a character.
      const code = text.charCodeAt(end - 1);
      if (end < text.length && code >= 0xd800 && code <= 0xdbff) end--;
      const last = end === text.length;
      const envelope = await post({ id, part: text.slice(at, end), last });
      if (last || envelope !== '{"ok":null}') return envelope;
      at = end;
    }
  };
  window.addEventListener('velnor:invoke', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    event.preventDefault();
    const space = detail.indexOf(' ');
    const id = detail.slice(0, space);
    const answer = (envelope) => window.dispatchEvent(new CustomEvent('velnor:reply', { detail: id + ' ' + envelope }));
    const text = detail.slice(space + 1);
    // Refused before it is posted: a call past the limit never crosses to the program.
    if (text.length > MAX_CALL_UNITS) return answer(JSON.stringify({ err: OVERSIZED }));
    // A large call crosses in parts, one after the other: the program's main
    // thread takes in one part at a time and answers the desktop in between.
    (text.length <= PART_UNITS ? post({ call: text }) : inParts(text))
      .then(answer, (error) => answer(JSON.stringify({ err: String(error) })));
  });
}))js";

// The bridge with the limits of a call. A text of more UTF-16 units than
// the limit's bytes is longer still in UTF-8; the program counts the bytes.
std::string bridge_script() {
    return std::string(kBridge) + "(" + std::to_string(kMaxCallBytes) + ", " + std::to_string(kCallPartUnits) + ", " +
           json_text(Json(oversized_call_error())) + ");";
}

std::string origin_of(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return std::string(uri);
    auto path_start = uri.find('/', scheme_end + 3);
    return std::string(path_start == std::string::npos ? uri : uri.substr(0, path_start));
}

std::string property_text(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    GCharPtr text(jsc_value_to_string(value.get()));
    return text ? text.get() : "";
}

bool property_true(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// One message's reply, answered on the main thread in the context the message
// came in: a value made in a context of another virtual machine damages
// WebKit's heap when the reply is serialised.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(ref_object(context)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        assert_main_thread("dropping a script message reply");
        webkit_script_message_reply_unref(reply_);
    }

    void answer(bool ok, const std::string& value_json) {
        assert_main_thread("answering a script message");
        // As text: carried over as an object, the value would lose its key order.
        std::string envelope = std::string(ok ? "{\"ok\":" : "{\"err\":") + value_json + "}";
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

}  // namespace

// Signal handlers with access to the window's insides.
struct WindowSignals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        window->core_.window_event(*window, event);
        if (event.close_prevented()) return TRUE;
        (void)window->hide();
        return TRUE;  // windows live as long as the application
    }

    static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        window->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        window->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
    }

    static gboolean focus_event(GtkWidget*, GdkEventFocus* event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->focused_ = event->in;
        WindowEvent window_event{event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
        window->core_.window_event(*window, window_event);
        return FALSE;
    }

    static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* window = static_cast<Window*>(data);
        AppCore& core = window->core_;
        Caller caller{window->label(), property_text(value, "origin"), property_true(value, "top"),
                      window->document_ours_};
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        Responder::TextReply answer = [&core, pending](bool ok, std::string text) mutable {
            // Whichever thread answers, the reply is made and dropped on the main thread.
            core.queue.post([pending = std::move(pending), ok, text = utf8_text(std::move(text))] {
                pending->answer(ok, text);
            });
        };
        // A large call comes in parts, one message each, the last one answered with the call's answer.
        GObjectPtr<JSCValue> part(jsc_value_object_get_property(value, "part"));
        if (part && jsc_value_is_string(part.get())) {
            core.intake.take_part(caller, property_text(value, "id"), property_text(value, "part"),
                                  property_true(value, "last"), std::move(answer));
            return TRUE;
        }
        core.intake.take(caller, property_text(value, "call"), std::move(answer));
        return TRUE;
    }

    // The document that may invoke: ours once committed, nobody's while a
    // navigation is under way.
    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            window->document_ours_ = false;
            window->core_.intake.drop_parts(window->label());
        }
        if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(view);
            window->document_ours_ = uri && origin_of(uri) == kAppOrigin;
        }
    }

    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->document_ours_ = false;
        window->core_.intake.drop_parts(window->label());
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        window->destroyed_ = true;
        window->document_ours_ = false;
    }

    // Under a WebDriver the session ends by closing the view; then so do we.
    static void view_close(WebKitWebView*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (window->core_.automation) window->app_handle().exit(0);
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        // A page that asks for a new window gets none: the application has one.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
};

std::expected<std::unique_ptr<Window>, std::string> Window::create(AppCore& core, const WindowConfig& config) {
    std::unique_ptr<Window> self(new Window(core, config));

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return std::unexpected("cannot create window " + config.label);
    self->window_ = GTK_WINDOW(widget);
    gtk_window_set_title(self->window_, config.title.c_str());
    gtk_window_set_default_size(self->window_, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(self->window_, config.resizable);
    gtk_window_set_decorated(self->window_, config.decorations);
    gtk_window_set_skip_taskbar_hint(self->window_, config.skip_taskbar);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
            geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    // The installed theme's icon gives the window manager every size it
    // draws; without it the embedded default stands in.
    if (theme_has_icon(core.context.config.identifier)) {
        gtk_window_set_icon_name(self->window_, core.context.config.identifier.c_str());
    } else if (GdkPixbuf* icon = pixbuf_of(core.context.default_window_icon)) {
        gtk_window_set_icon(self->window_, icon);
        g_object_unref(icon);
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::velnor", G_CALLBACK(WindowSignals::message),
                     self.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "velnor", kBridgeWorld);
    // Into every frame, so that a frame inside the page is told no rather than left waiting.
    WebKitUserScript* bridge = webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), bridge);
    webkit_user_script_unref(bridge);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
    // A page of forms and lists needs no GPU compositing, which costs about 70 MB.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The inspector only on request (plugin:webview|internal_toggle_devtools).
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);

    self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                               "user-content-manager", content.get(), "settings", settings.get(),
                                               "is-controlled-by-automation", core.automation ? TRUE : FALSE,
                                               nullptr));
    if (!self->view_) return std::unexpected("cannot create the web view of window " + config.label);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(self->view_));
    if (!config.drag_drop_enabled) install_drop_bridge(self->view_);
    if (config.zoom_hotkeys_enabled) install_zoom_keys(self->view_);

    g_signal_connect(widget, "delete-event", G_CALLBACK(WindowSignals::delete_event), self.get());
    g_signal_connect(widget, "window-state-event", G_CALLBACK(WindowSignals::state_event), self.get());
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(WindowSignals::focus_event), self.get());
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(WindowSignals::focus_event), self.get());
    g_signal_connect(self->view_, "close", G_CALLBACK(WindowSignals::view_close), self.get());
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), self.get());
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(WindowSignals::load_changed), self.get());
    g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated),
                     self.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(WindowSignals::destroyed), self.get());
    install_test_probe(*self);

    std::string url = config.url;
    if (url.find("://") == std::string::npos)
        url = std::string(kAppOrigin) + (url.starts_with("/") ? "" : "/") + url;
    webkit_web_view_load_uri(self->view_, url.c_str());

    if (config.visible) {
        gtk_widget_show_all(widget);
        if (config.focus) gtk_window_present(self->window_);
    } else {
        gtk_widget_show(GTK_WIDGET(self->view_));
    }
    return self;
}

// A window dropped while its widgets live on (a test, a failed start) must
// leave no handler behind that points at it.
Window::~Window() {
    if (destroyed_) return;
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

AppHandle Window::app_handle() const { return core_.handle(); }

std::expected<void, std::string> Window::show() {
    assert_main_thread("Window::show");
    if (!gtk_widget_get_visible(GTK_WIDGET(window_)) && hidden_at_)
        gtk_window_move(window_, hidden_at_->x, hidden_at_->y);
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

std::expected<void, std::string> Window::hide() {
    assert_main_thread("Window::hide");
    // A maximised or full-screen window gets its place back from the window manager.
    if (gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_widget_get_realized(GTK_WIDGET(window_)) && !maximized_ &&
        !fullscreen_)
        hidden_at_ = position();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

std::expected<void, std::string> Window::set_focus() {
    assert_main_thread("Window::set_focus");
    gtk_window_present(window_);
    return {};
}

std::expected<void, std::string> Window::minimize() {
    assert_main_thread("Window::minimize");
    gtk_window_iconify(window_);
    return {};
}

std::expected<void, std::string> Window::unminimize() {
    assert_main_thread("Window::unminimize");
    gtk_window_deiconify(window_);
    return {};
}

std::expected<void, std::string> Window::maximize() {
    assert_main_thread("Window::maximize");
    gtk_window_maximize(window_);
    return {};
}

std::expected<void, std::string> Window::unmaximize() {
    assert_main_thread("Window::unmaximize");
    gtk_window_unmaximize(window_);
    return {};
}

std::expected<void, std::string> Window::close() {
    assert_main_thread("Window::close");
    WindowSignals::delete_event(GTK_WIDGET(window_), nullptr, this);
    return {};
}

std::string Window::title() const {
    assert_main_thread("Window::title");
    const char* title = gtk_window_get_title(window_);
    return title ? title : "";
}

bool Window::is_visible() const {
    assert_main_thread("Window::is_visible");
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}
bool Window::is_focused() const {
    assert_main_thread("Window::is_focused");
    return focused_ || gtk_window_is_active(window_);
}
bool Window::is_minimized() const {
    assert_main_thread("Window::is_minimized");
    return minimized_;
}
bool Window::is_maximized() const {
    assert_main_thread("Window::is_maximized");
    return maximized_;
}
bool Window::is_fullscreen() const {
    assert_main_thread("Window::is_fullscreen");
    return fullscreen_;
}
bool Window::is_resizable() const {
    assert_main_thread("Window::is_resizable");
    return gtk_window_get_resizable(window_);
}
bool Window::is_decorated() const {
    assert_main_thread("Window::is_decorated");
    return gtk_window_get_decorated(window_);
}

Size Window::inner_size() const {
    assert_main_thread("Window::inner_size");
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
    if (allocation.width <= 1) {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        return {width, height};
    }
    return {allocation.width, allocation.height};
}

Size Window::outer_size() const {
    assert_main_thread("Window::outer_size");
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        if (frame.width > 0) return {frame.width, frame.height};
    }
    return {width, height};
}

Position Window::position() const {
    assert_main_thread("Window::position");
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x, y};
}

Position Window::inner_position() const {
    assert_main_thread("Window::inner_position");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk || !gtk_widget_get_realized(GTK_WIDGET(window_))) return position();
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return {x, y};
}

double Window::scale_factor() const {
    assert_main_thread("Window::scale_factor");
    return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

std::string Window::url() const {
    assert_main_thread("Window::url");
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
}

std::string Window::origin() const {
    assert_main_thread("Window::origin");
    return origin_of(url());
}

void Window::deliver_event(const std::string& envelope_json) {
    assert_main_thread("delivering an event");
    // Only our own document hears the application's events.
    if (destroyed_ || !document_ours_) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "envelope", "s", utf8_text(envelope_json).c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliverEvent, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velnor::fw
