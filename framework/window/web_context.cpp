// The web context of the application's pages: its own data folders, the
// custom scheme that serves the embedded assets and, under a WebDriver, the
// automation session.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app/app_core.h"
#include "framework/window/asset_scheme.h"

namespace velnor::fw {

namespace {

WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    Window* main = core->windows.empty() ? nullptr : core->windows.front().get();
    return main ? main->web_view() : nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context.package_info.name.c_str());
    const auto& v = core->context.package_info.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), core);
}

std::string user_dir(const char* base, std::string_view identifier) {
    return std::string(base) + "/" + std::string(identifier) + "/webview";
}

}  // namespace

std::expected<WebKitWebContext*, std::string> make_web_context(AppCore& core) {
    // The web view keeps its data between runs, apart from the engine's files.
    const std::string& id = core.context.config.identifier;
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", user_dir(g_get_user_data_dir(), id).c_str(),
        "base-cache-directory", user_dir(g_get_user_cache_dir(), id).c_str(), nullptr));
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr));
    if (!context) return std::unexpected(std::string("cannot create the web context"));

    register_asset_scheme(context, core);
    if (core.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), &core);
    }
    return context;
}

}  // namespace velnor::fw
