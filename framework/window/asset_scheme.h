#pragma once
// The custom URI scheme that serves the embedded assets to the web view.
typedef struct _WebKitWebContext WebKitWebContext;

namespace velnor::fw {

class AppCore;

// Answers "velnor://localhost/PATH" from the asset table. The scheme is secure
// and CORS-enabled but not local: module scripts do not load from local schemes.
void register_asset_scheme(WebKitWebContext* context, AppCore& core);

}  // namespace velnor::fw
