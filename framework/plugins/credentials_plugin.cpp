// The page's secrets (plugin:credentials|get/set/delete), kept in the
// desktop's credential storage; the page keeps its session token there under
// the name "auth.token". Secrets are never logged and never written to a file.
// `set` answers {"remembered": false} when no storage took the secret and it
// is held for this run only, {"remembered": true} when the storage has it.
#include <fmt/format.h>

#include "framework/plugins/args.h"
#include "framework/plugins/credential_store.h"
#include "framework/plugins/plugins.h"
#include "runtime/spawn.h"

namespace velnor::fw {

namespace {

using namespace plugins;

InvokeResult run(const InvokeRequest& request) {
    auto name = string_arg(request, "name");
    if (!name) return std::unexpected(Json(name.error()));
    if (name->empty()) return std::unexpected(Json(invalid_argument(request.command, "name", "the name is empty")));
    if (request.command == "get") {
        auto secret = read_credential(*name);
        if (!secret) return std::unexpected(Json(secret.error()));
        return *secret ? Json(**secret) : Json();
    }
    if (request.command == "set") {
        auto secret = string_arg(request, "secret");
        if (!secret) return std::unexpected(Json(secret.error()));
        const Kept kept = write_credential(*name, *secret);
        return Json{{"remembered", kept == Kept::in_storage}};
    }
    if (request.command == "delete") {
        auto deleted = delete_credential(*name);
        if (!deleted) return std::unexpected(Json(deleted.error()));
        return Json();
    }
    return std::unexpected(Json(fmt::format("plugin:credentials|{} is not a command of this plugin", request.command)));
}

class CredentialsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "credentials"; }

    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        // The Secret Service answers over D-Bus; the main thread does not wait for it.
        runtime::spawn([request = std::move(request), reply = std::move(reply)] { reply(run(request)); });
    }
};

}  // namespace

PluginPtr make_credentials_plugin() { return std::make_unique<CredentialsPlugin>(); }

}  // namespace velnor::fw
