/*
 * Runs libcurl's process-wide initialisation once, even when several threads race to call it.
 */
#include "framework/plugins/curl_handles.h"

#include <mutex>

namespace velnor::fw::plugins {

void ensure_curl_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace velnor::fw::plugins
