// Test hook: with VELNOR_TEST_PROBE naming a script file, the window `main`
// runs that script once its page has loaded, and every message the script
// posts to window.webkit.messageHandlers.velnorProbe is printed on standard
// output as one line "probe: JSON". Without the variable nothing is installed.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/app/app_core.h"

namespace velnor::fw {

namespace {

struct Probe {
    std::string script;
    bool ran = false;
};

void print_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    GCharPtr text(jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0));
    std::printf("probe: %s\n", text ? text.get() : "null");
    std::fflush(stdout);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (event != WEBKIT_LOAD_FINISHED || probe->ran) return;
    probe->ran = true;
    webkit_web_view_evaluate_javascript(view, probe->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void install_test_probe(Window& window) {
    const char* file = std::getenv("VELNOR_TEST_PROBE");
    if (!file || !*file || window.label() != "main") return;
    std::ifstream in(file);
    std::ostringstream script;
    script << in.rdbuf();

    auto* probe = new Probe{script.str()};
    WebKitWebView* view = window.web_view();
    g_object_set_data_full(G_OBJECT(view), "velnor-test-probe", probe, [](gpointer p) { delete static_cast<Probe*>(p); });
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::velnorProbe", G_CALLBACK(print_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "velnorProbe");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), probe);
}

}  // namespace velnor::fw
