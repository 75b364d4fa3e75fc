/*
 * Hands addresses and folders to the desktop through GIO: launch_default picks the default
 * application for an address's scheme, open_folder the default for the directory content type, and
 * both end in launch, which passes exactly one URI. file_uri turns an absolute path into the URI
 * that open_folder hands over. Failures come back as text naming the address.
 */
#include "framework/plugins/default_handler.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "framework/plugins/args.h"
#include "framework/app/gobject_ptr.h"

namespace velnor::fw::plugins {

namespace {

std::expected<void, std::string> launch(GAppInfo* program, const std::string& uri) {
    GError* raw = nullptr;
    // A single-node list on the stack; uri must stay alive for the whole launch call.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    bool launched = g_app_info_launch_uris(program, &uris, nullptr, &raw);
    GErrorPtr error(raw);
    if (!launched) return std::unexpected(fmt::format("failed to open {}: {}", uri, error ? error->message : "unknown error"));
    return {};
}

}  // namespace

std::expected<void, std::string> refuse_named_program(const InvokeRequest& request) {
    auto with = request.args.find("with");
    // A present null counts as not naming a program.
    if (with == request.args.end() || with->is_null()) return {};
    return std::unexpected(invalid_argument(request.command, "with", "opening with a named program is not allowed"));
}

std::expected<void, std::string> launch_default(const std::string& uri) {
    GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
    // Text without a valid scheme, such as the relative "docs/a.html", yields no scheme and is
    // refused.
    if (!scheme) return std::unexpected(fmt::format("failed to open {}: not an absolute address", uri));
    // A file's handler is chosen by what the file holds; files are opened as folders only.
    if (g_ascii_strcasecmp(scheme.get(), "file") == 0)
        return std::unexpected(fmt::format("failed to open {}: local files are opened as folders only", uri));
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler)
        return std::unexpected(fmt::format("failed to open {}: no application handles {} addresses", uri, scheme.get()));
    return launch(handler.get(), uri);
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
    auto uri = file_uri(folder.string());
    if (!uri) return std::unexpected(uri.error());
    // FALSE: the folder handler need not accept URIs.
    GObjectPtr<GAppInfo> manager(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!manager) return std::unexpected(fmt::format("failed to open {}: no application opens folders", *uri));
    return launch(manager.get(), *uri);
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
    GError* raw = nullptr;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    // Relative paths fail here, since only absolute local paths convert.
    if (!uri) return std::unexpected(fmt::format("{}: {}", path, error ? error->message : "not a local path"));
    return std::string(uri.get());
}

}  // namespace velnor::fw::plugins
