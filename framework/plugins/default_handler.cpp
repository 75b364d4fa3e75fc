#include "framework/plugins/default_handler.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "framework/plugins/gobject_ref.h"

namespace velnor::fw::plugins {

namespace {

GRef<GDesktopAppInfo> find_program(const std::string& program) {
    GRef<GDesktopAppInfo> info(g_desktop_app_info_new(program.c_str()));
    if (!info) info.reset(g_desktop_app_info_new((program + ".desktop").c_str()));
    return info;
}

}  // namespace

std::expected<void, std::string> launch_default(const std::string& uri, const std::optional<std::string>& program) {
    GError* raw = nullptr;
    bool launched;
    if (program) {
        auto info = find_program(*program);
        if (!info) return std::unexpected(fmt::format("failed to open {} with {}: no such application", uri, *program));
        GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
        launched = g_app_info_launch_uris(G_APP_INFO(info.get()), &uris, nullptr, &raw);
    } else {
        launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    }
    GErrorPtr error(raw);
    if (!launched) return std::unexpected(fmt::format("failed to open {}: {}", uri, error ? error->message : "unknown error"));
    return {};
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
    GError* raw = nullptr;
    GText uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!uri) return std::unexpected(fmt::format("{}: {}", path, error ? error->message : "not a local path"));
    return std::string(uri.get());
}

}  // namespace velnor::fw::plugins
