#include "framework/plugins/plugins.h"

namespace velnor::fw {

namespace {

class Pending final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }
    void invoke(PluginHost&, InvokeRequest request, Reply reply) override {
        reply(std::unexpected(Json("plugin:fs|" + request.command + " is not available yet")));
    }
};

}  // namespace

PluginPtr make_fs_plugin(std::shared_ptr<FileScope>) { return std::make_unique<Pending>(); }
PluginPtr make_fs_plugin() { return make_fs_plugin(run_file_scope()); }

}  // namespace velnor::fw
