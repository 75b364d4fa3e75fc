/*
 * Builds the application context once at start-up from data compiled into the program. The
 * embedded manifest JSON is read into the framework configuration and the package information,
 * then joined with the default window icon, the permission authority built from the capability
 * documents and the page assets the caller passes in. Manifest fields that are absent or of the
 * wrong type fall back to defaults instead of failing.
 */
#include "manifest/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "manifest/capability.h"

namespace velnor::manifest {

namespace {

using fw::Json;

constexpr uint32_t kWindowIconSide = 32;

Json manifest_data() {
    const auto& bytes = embedded::app_manifest_json;
    return Json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), nullptr, false);
}

// Returns nullopt when the key is missing or holds a non-number, so a limit such as "minWidth":
// "800" leaves the window unbounded rather than set to zero.
std::optional<double> optional_number(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Each field starts from WindowConfig's own default and changes only when the manifest names it.
fw::WindowConfig window_config(const Json& data) {
    fw::WindowConfig window;
    window.label = data.value("label", window.label);
    window.url = data.value("url", window.url);
    window.title = data.value("title", window.title);
    window.width = data.value("width", window.width);
    window.height = data.value("height", window.height);
    window.min_width = optional_number(data, "minWidth");
    window.min_height = optional_number(data, "minHeight");
    window.max_width = optional_number(data, "maxWidth");
    window.max_height = optional_number(data, "maxHeight");
    window.drag_drop_enabled = data.value("dragDropEnabled", window.drag_drop_enabled);
    window.zoom_hotkeys_enabled = data.value("zoomHotkeysEnabled", window.zoom_hotkeys_enabled);
    return window;
}

fw::Config configuration(const Json& data) {
    fw::Config config;
    config.product_name = data.value("productName", "");
    config.version = data.value("version", "");
    config.identifier = data.value("identifier", "");
    const Json app = data.value("app", Json::object());
    // Without an "app" object or its "windows" array, the window list stays empty.
    for (const auto& window : app.value("windows", Json::array())) config.windows.push_back(window_config(window));
    const Json build = data.value("build", Json::object());
    config.build.dev_url = build.value("devUrl", "");
    for (const auto& icon : data.value("bundle", Json::object()).value("icon", Json::array()))
        config.bundle_icons.push_back(icon.get<std::string>());
    // Only a string replaces the CSP; null or absence keeps the default.
    const Json csp = app.value("security", Json::object()).value("csp", Json(nullptr));
    if (csp.is_string()) config.security.csp = csp.get<std::string>();
    config.plugins = data.value("plugins", Json::object());
    return config;
}

// Takes the name and version from the configuration already built, so this must run after
// configuration().
fw::PackageInfo package_info(const Json& data, const fw::Config& config) {
    const Json package = data.value("package", Json::object());
    fw::PackageInfo info;
    info.name = config.product_name;
    // A version that does not parse becomes a default-constructed SemVer.
    info.version = fw::SemVer::parse(config.version).value_or(fw::SemVer{});
    info.authors = package.value("authors", "");
    info.description = package.value("description", "");
    info.package_name = package.value("packageName", "");
    return info;
}

// Copies the embedded bytes into an image kWindowIconSide pixels wide and high.
fw::Image default_window_icon() {
    const auto& bytes = embedded::window_icon_rgba;
    return fw::Image{kWindowIconSide, kWindowIconSide, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

fw::AppContext build_app_context(fw::AssetTable assets) {
    const Json data = manifest_data();
    fw::Config config = configuration(data);
    fw::PackageInfo info = package_info(data, config);
    auto authority = fw::build_permission_authority(capabilities_json, VELNOR_SERVICE_ORIGIN);
    if (!authority) {
        // The documents are compiled in and covered by tests; failing here is a build fault.
        std::fprintf(stderr, "%s\n", authority.error().c_str());
        std::abort();
    }
    return fw::AppContext{std::move(config), std::move(assets), default_window_icon(), std::move(info),
                          std::move(*authority)};
}

// Runs the same sequence, and the assets pass through unchanged into the context.
fw::AppContext context_thread_main(fw::AssetTable assets) { return build_app_context(std::move(assets)); }

}  // namespace velnor::manifest
