#pragma once
// The engine's diagnostic records go to the spdlog logger named
// `app_lib::sync`, each text prefixed with "[sync] ". Nothing installs that
// logger, so nothing is written until someone registers one.
#include <string_view>

#include <spdlog/spdlog.h>

namespace velnor::sync {

inline constexpr std::string_view kLogTarget = "app_lib::sync";

void log_record(spdlog::level::level_enum level, std::string_view text);

}  // namespace velnor::sync
