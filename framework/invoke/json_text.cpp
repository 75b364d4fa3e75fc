/*
 * Serialises compactly, keeping non-ASCII characters as UTF-8 and replacing invalid bytes instead
 * of throwing. Ready-made text is passed on as it is when valid and handed to lossy_utf8
 * otherwise.
 */
#include "framework/invoke/json_text.h"

#include <glib.h>

#include "framework/plugins/args.h"

namespace velnor::fw {

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string utf8_text(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return plugins::lossy_utf8(text);
}

}  // namespace velnor::fw
