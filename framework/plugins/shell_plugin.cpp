// The shell plugin (plugin:shell|open): registered and granted, used by no
// page. It opens only what its own default scope admits, a mailto:, tel:,
// http:// or https:// address, with the scheme's default handler; running
// programs, and opening with a named one, is not part of it.
#include <fmt/format.h>

#include "framework/plugins/args.h"
#include "framework/plugins/default_handler.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/shell_scope.h"

namespace velnor::fw {

namespace {

using namespace plugins;

class ShellPlugin final : public Plugin {
public:
    std::string_view name() const override { return "shell"; }

    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        if (request.command != "open")
            return reply(std::unexpected(Json(fmt::format("plugin:shell|{} is not available on this platform", request.command))));
        auto path = string_arg(request, "path");
        if (!path) return reply(std::unexpected(Json(path.error())));
        if (!shell_open_admitted(*path))
            return reply(std::unexpected(Json(fmt::format("scope not allowed: shell open {}", *path))));
        if (auto refused = refuse_named_program(request); !refused) return reply(std::unexpected(Json(refused.error())));
        auto launched = launch_default(*path);
        if (!launched) return reply(std::unexpected(Json(launched.error())));
        reply(Json());
    }
};

}  // namespace

PluginPtr make_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace velnor::fw
