#include "framework/plugins/plugins.h"

namespace velnor::fw {

namespace {

class Pending final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }
    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        reply(std::unexpected(Json("plugin:notification|" + request.command + " is not available yet")));
    }
};

}  // namespace

PluginPtr make_notification_plugin() { return std::make_unique<Pending>(); }

}  // namespace velnor::fw
