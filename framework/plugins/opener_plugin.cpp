// Opening addresses and local folders in the desktop (plugin:opener|…): a URL
// with its scheme's default handler when the opener scope admits it, a local
// folder with the file manager when the scope's path entry admits it. A file
// is never opened: its default program might run it. Nothing is opened with a
// program that the page names.
#include <fmt/format.h>
#include <gio/gio.h>

#include "framework/plugins/args.h"
#include "framework/plugins/default_handler.h"
#include "framework/app/gobject_ptr.h"
#include "framework/plugins/opener_scope.h"
#include "framework/plugins/path_scope.h"
#include "framework/plugins/plugins.h"

namespace velnor::fw {

namespace {

using namespace plugins;
namespace fs = std::filesystem;

Scope merged(const InvokeRequest& request) {
    Scope scope = request.global_scope;
    scope.allow.insert(scope.allow.end(), request.command_scope.allow.begin(), request.command_scope.allow.end());
    scope.deny.insert(scope.deny.end(), request.command_scope.deny.begin(), request.command_scope.deny.end());
    return scope;
}

std::expected<fs::path, std::string> admitted_path(const InvokeRequest& request, const std::string& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    if (!path_admitted(merged(request), *canonical)) return std::unexpected(path_refusal(path));
    std::error_code ec;
    if (!fs::exists(*canonical, ec)) return std::unexpected(fmt::format("path does not exist: {}", path));
    return *canonical;
}

// The path entry admits folders only, whatever its pattern says of files.
std::expected<fs::path, std::string> admitted_folder(const InvokeRequest& request, const std::string& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    std::error_code ec;
    if (!path_admitted(merged(request), *canonical) || !fs::is_directory(*canonical, ec))
        return std::unexpected(path_refusal(path));
    return *canonical;
}

// The file manager's own "show this item" over D-Bus; none on the bus is no error here.
bool show_in_file_manager(const std::string& uri) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!bus) return false;
    const char* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &raw));
    error.reset(raw);
    return reply != nullptr;
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }

    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        auto result = run(request);
        if (result) reply(Json());
        else reply(std::unexpected(Json(std::move(result.error()))));
    }

private:
    static std::expected<void, std::string> run(const InvokeRequest& request) {
        const std::string& command = request.command;
        if (command == "open_url") {
            if (auto refused = refuse_named_program(request); !refused) return refused;
            auto url = string_arg(request, "url");
            if (!url) return std::unexpected(url.error());
            auto admitted = admit_opener_url(merged(request), *url);
            if (!admitted) return std::unexpected(admitted.error());
            return launch_default(*admitted);
        }
        if (command == "open_path") {
            if (auto refused = refuse_named_program(request); !refused) return refused;
            auto path = string_arg(request, "path");
            if (!path) return std::unexpected(path.error());
            auto folder = admitted_folder(request, *path);
            if (!folder) return std::unexpected(folder.error());
            return open_folder(*folder);
        }
        if (command == "reveal_item_in_dir") {
            auto path = string_arg(request, "path");
            if (!path) return std::unexpected(path.error());
            auto target = admitted_path(request, *path);
            if (!target) return std::unexpected(target.error());
            auto uri = file_uri(target->string());
            if (!uri) return std::unexpected(uri.error());
            if (show_in_file_manager(*uri)) return {};
            return open_folder(target->parent_path());
        }
        return std::unexpected(fmt::format("plugin:opener|{} is not a command of this plugin", command));
    }
};

}  // namespace

PluginPtr make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace velnor::fw
