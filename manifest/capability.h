#pragma once
// The capabilities of window `main`, compiled into the program and resolved
// into grants at start (framework/permissions/capability.cpp).
//
// A permission is "AREA:default" (the area's published default set) or
// "AREA:allow-COMMAND" (one command, "-" for "_"), optionally as an object
// with the command scope of every command it grants. "${SERVICE_ORIGIN}" is
// the build's service origin. Global scopes apply to every grant of their area.
//
// The credential storage has a capability of its own, so that the page's
// framework and plugin grants stay exactly what the first one lists.
#include <string_view>

namespace velnor::manifest {

// The page's grants of the framework and its plugins, and apart from them the
// credential storage.
inline constexpr std::string_view main_capability_id = "main-capability";
inline constexpr std::string_view credentials_capability_id = "credentials-capability";

inline constexpr std::string_view capabilities_json = R"json([
  {
    "identifier": "main-capability",
    "description": "What the page of window main may call of the framework and its plugins",
    "windows": ["main"],
    "context": "local",
    "permissions": [
      "app:default",
      "event:default",
      "image:default",
      "menu:default",
      "path:default",
      "resources:default",
      "tray:default",
      "webview:default",
      "window:default",
      "window:allow-close",
      "window:allow-hide",
      "window:allow-show",
      "window:allow-minimize",
      "window:allow-set-focus",
      "dialog:default",
      "fs:default",
      {
        "identifier": "http:default",
        "allow": [
          { "url": "${SERVICE_ORIGIN}/api/**" },
          { "url": "${SERVICE_ORIGIN}/**" }
        ]
      },
      "notification:default",
      "opener:default",
      "opener:allow-open-path",
      "shell:default",
      "store:default"
    ],
    "global_scopes": {
      "fs": { "allow": [], "deny": [] },
      "opener": {
        "allow": [
          { "url": "mailto:*" },
          { "url": "tel:*" },
          { "url": "http://*" },
          { "url": "https://*" },
          { "path": "/**" }
        ],
        "deny": []
      }
    }
  },
  {
    "identifier": "credentials-capability",
    "description": "The page's session token in the desktop's credential storage",
    "windows": ["main"],
    "context": "local",
    "permissions": ["credentials:default"]
  }
])json";

}  // namespace velnor::manifest
