// A real window with its web view, made from a configuration: the content
// security policy reaches our own documents as their header only when one is
// set, and the zoom keys work only when the window asks for them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>

#include "framework/app/app_core.h"

namespace velnor::fw {
namespace {

// One page, "<!doctype html><p>ok</p>" as a brotli stream, served from a table of our own.
const unsigned char kIndexBrotli[] = {0x1b, 0x17, 0x00, 0xf8, 0x8d, 0x93, 0x54, 0xfd, 0xf2, 0x2c, 0x7d, 0xd6,
                                      0xe0, 0x8a, 0xe7, 0xad, 0x54, 0x11, 0xa6, 0x30, 0x48, 0x66, 0xd8, 0x0e};

bool have_display() { return std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr); }

// Runs the main loop until `done` holds or the limit passes. The web process
// starts, loads and answers in well under a second on an idle machine; a
// loaded one has been seen to take more than five.
bool spin_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return done();
}

struct ViewRun {
    std::shared_ptr<AppCore> core;
    std::unique_ptr<Window> window;
};

ViewRun open_view(std::optional<std::string> csp, bool zoom_keys) {
    AppContext context;
    context.config.identifier = "com.velnor.view-settings-test";
    context.config.security.csp = std::move(csp);
    context.assets = AssetTable({{"/index.html", {kIndexBrotli, sizeof kIndexBrotli}}}, "");
    ViewRun run;
    run.core = std::make_shared<AppCore>(std::move(context), std::vector<PluginPtr>{}, nullptr, nullptr,
                                         std::vector<WindowEventHandler>{});
    auto web_context = make_web_context(*run.core);
    if (!web_context) return run;
    run.core->web_context = *web_context;
    WindowConfig config;
    config.zoom_hotkeys_enabled = zoom_keys;
    auto window = Window::create(*run.core, config);
    if (window) run.window = std::move(*window);
    return run;
}

// What the page's own fetch of its document sees as the policy header.
std::string policy_header(WebKitWebView* view) {
    // Not "not loading": before the load has begun the view is not loading
    // either, and a fetch from the blank page it shows then fails.
    bool loaded = false;
    auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
    };
    const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &loaded);
    spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view, handler);
    std::optional<std::string> answer;
    webkit_web_view_call_async_javascript_function(
        view, "const r = await fetch('/index.html'); return r.headers.get('content-security-policy') ?? '(none)';", -1,
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::optional<std::string>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                *out = text;
                g_free(text);
                g_object_unref(value);
            } else {
                *out = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
        },
        &answer);
    spin_until([&] { return answer.has_value(); });
    return answer.value_or("(no answer)");
}

void press_ctrl(WebKitWebView* view, guint keyval) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
    event->key.state = GDK_CONTROL_MASK;
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
}

TEST(ViewSettings, ThePolicyHeaderGoesOutOnlyWhenOneIsSet) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "(none)"},
        {std::string(""), "(none)"},
        {std::string("default-src 'self'; img-src 'self' data:"), "default-src 'self'; img-src 'self' data:"},
    };
    for (const auto& [csp, expected] : cases) {
        ViewRun run = open_view(csp, false);
        ASSERT_TRUE(run.window);
        EXPECT_EQ(policy_header(run.window->web_view()), expected) << csp.value_or("unset");
    }
}

TEST(ViewSettings, ZoomKeysZoomOnlyWhenTheWindowAsksForThem) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    for (bool zoom_keys : {false, true}) {
        ViewRun run = open_view(std::nullopt, zoom_keys);
        ASSERT_TRUE(run.window);
        WebKitWebView* view = run.window->web_view();
        spin_until([&] { return gtk_widget_get_realized(GTK_WIDGET(view)); });
        press_ctrl(view, GDK_KEY_plus);
        EXPECT_EQ(webkit_web_view_get_zoom_level(view) > 1.05, zoom_keys) << "zoom keys " << zoom_keys;
        press_ctrl(view, GDK_KEY_0);
        EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
        press_ctrl(view, GDK_KEY_minus);
        EXPECT_EQ(webkit_web_view_get_zoom_level(view) < 0.95, zoom_keys) << "zoom keys " << zoom_keys;
    }
}

}  // namespace
}  // namespace velnor::fw
