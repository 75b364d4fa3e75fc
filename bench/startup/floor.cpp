// The least a program of this kind does: one GTK window of 1100 x 720 with a
// web view, one URI scheme, and a small page served from memory. The startup
// benchmark runs it beside the real program so that its figures are ratios
// against what the platform itself costs on the same machine at the same time.
// It takes the program's settings that change the cost (no compositing, no
// GDK GL) and the same probe hook: with VELNOR_TEST_PROBE naming a script, the
// script runs once the page has loaded and each message it posts to
// window.webkit.messageHandlers.velnorProbe is printed as "probe: JSON".
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<style>body{margin:0;font-family:sans-serif}main{padding:24px}</style></head>"
    "<body><main id=\"root\"><h1>Velnor Drive</h1><p>Una pagina minima servita dalla memoria, "
    "per misurare quanto costa la piattaforma da sola.</p><input type=\"password\"></main></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

std::string probe_script;

void print_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    std::printf("probe: %s\n", text ? text : "null");
    std::fflush(stdout);
    g_free(text);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    static bool ran = false;
    if (event != WEBKIT_LOAD_FINISHED || ran || probe_script.empty()) return;
    ran = true;
    webkit_web_view_evaluate_javascript(view, probe_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main() {
    if (const char* file = std::getenv("VELNOR_TEST_PROBE"); file && *file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        probe_script = text.str();
    }
    // The program opens its display without GDK's GL probe; so does the floor.
    if (!std::getenv("GDK_GL")) setenv("GDK_GL", "disable", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    unsetenv("GDK_GL");

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::velnorProbe", G_CALLBACK(print_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "velnorProbe");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
