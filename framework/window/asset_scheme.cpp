/*
 * Serves the embedded page to the web view through a custom URI scheme. register_asset_scheme
 * installs serve as the scheme's handler, with the AppCore as its data, and marks the scheme
 * secure and CORS-enabled. Each request's path names an asset in the core's asset table. An empty
 * path or "/" becomes "/index.html". The decompressed bytes go to respond, which sends them with a
 * status, a content type and optional headers. The AppCore must outlive the context, because the
 * handler holds only its address.
 */
#include "framework/window/asset_scheme.h"

#include <webkit2/webkit2.h>

#include <optional>

#include "framework/app/app_core.h"

namespace velnor::fw {

namespace {

void respond(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string body,
             const std::optional<std::string>& policy = std::nullopt) {
    // The body moves to the heap so the GBytes can point into it without copying. The free
    // function deletes it when the last reference goes.
    auto* bytes = new std::string(std::move(body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    gsize size = g_bytes_get_size(data);
    // The memory stream keeps its own reference to the bytes, so this unref does not free them.
    g_bytes_unref(data);

    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // Scripts read the type from the headers, not from the response's own field.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";

    auto body = core->context.assets.get(path);
    if (!body) {
        // Any failure from the table becomes a 404 with the error text as its body. This covers
        // both "asset not found: /x" and a brotli error.
        respond(request, 404, "text/plain", body.error());
        return;
    }
    // The application's policy, when it sets one, governs its documents; none is sent otherwise.
    const std::string mime = mime_type_for(path);
    const auto& csp = core->context.config.security.csp;
    // The policy goes only on HTML documents, and only when it is non-empty. For example,
    // "/app.js" gets none.
    respond(request, 200, mime, std::move(*body), mime == "text/html" && csp && !csp->empty() ? csp : std::nullopt);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, AppCore& core) {
    const std::string scheme(kAppScheme);
    // There is no destroy notify: the scheme does not own the core.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &core, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velnor::fw
