#pragma once
// Everything the framework knows about the application before its event loop
// starts. Built once from the compiled-in manifest and read-only afterwards.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window/assets.h"
#include "framework/app/image.h"
#include "framework/permissions/authority.h"
#include "framework/invoke/plugin.h"

namespace velnor::fw {

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;

    static std::expected<SemVer, std::string> parse(std::string_view text);
    std::string text() const;
    bool operator==(const SemVer&) const = default;
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // a path inside the application
    std::string title = "Velnor framework";
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool drag_drop_enabled = true;  // false: drops are left to the page
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool skip_taskbar = false;
    bool zoom_hotkeys_enabled = false;  // Ctrl with +, - and 0 zoom the page
};

// Where the page's build lands is the build's business (manifest/CMakeLists.txt
// reads it from the manifest); the running program has the table.
struct BuildConfig {
    std::string dev_url;  // only development builds load from it
};

struct SecurityConfig {
    std::optional<std::string> csp;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    SecurityConfig security;
    Json plugins = Json::object();
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    Config config;
    AssetTable assets;
    Image default_window_icon;
    PackageInfo package_info;
    PermissionAuthority authority;
};

}  // namespace velnor::fw
