/*
 * Sends one text to the sync logger, if such a logger is registered.
 */
#include "src/sync/log.h"

#include <string>

namespace velnor::sync {

void log_record(spdlog::level::level_enum level, std::string_view text) {
    auto logger = spdlog::get(std::string(kLogTarget));
    // The level check skips formatting a record that would be dropped.
    if (!logger || !logger->should_log(level)) return;
    logger->log(level, "[sync] {}", text);
}

}  // namespace velnor::sync
