/*
 * Checks a page text for length, NUL and UTF-8, with the field named in the error, and cuts long
 * text for quoting.
 */
#include "framework/invoke/limits.h"

#include <glib.h>

namespace velnor::fw {

std::expected<void, std::string> check_text(std::string_view what, std::string_view text, size_t max_bytes) {
    if (text.size() > max_bytes)
        return std::unexpected(std::string(what) + " is longer than " + std::to_string(max_bytes) + " bytes");
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(what) + " holds a NUL character");
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
        return std::unexpected(std::string(what) + " is not valid UTF-8");
    return {};
}

std::string quoted_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

}  // namespace velnor::fw
