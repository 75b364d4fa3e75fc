#pragma once
// Factories of the framework's plugins. Dialog, fs and http share the run's
// file scope: every file the dialog returns or the user drops stays readable
// through fs, and sendable by reference through http, until the process ends.
#include <memory>

#include "framework/invoke/plugin.h"
#include "framework/plugins/file_scope.h"
#include "framework/plugins/transfer_timeouts.h"

namespace velnor::fw {

PluginPtr make_opener_plugin();
PluginPtr make_shell_plugin();
PluginPtr make_dialog_plugin();
PluginPtr make_fs_plugin();
PluginPtr make_http_plugin();
PluginPtr make_notification_plugin();
PluginPtr make_store_plugin();
PluginPtr make_credentials_plugin();

// Variants that take the file scope explicitly (the plain factories use
// run_file_scope()).
PluginPtr make_dialog_plugin(std::shared_ptr<FileScope> files);
PluginPtr make_fs_plugin(std::shared_ptr<FileScope> files);
PluginPtr make_http_plugin(std::shared_ptr<FileScope> files);
// Shorter time-outs than the engine's, for tests that stall the service.
PluginPtr make_http_plugin(std::shared_ptr<FileScope> files, plugins::TransferTimeouts timeouts);

}  // namespace velnor::fw
