/*
 * Decides whether the opener may hand an address to the desktop: the text must hold no control
 * character and parse as a URI, then its scheme is lower-cased and the whole text must match some
 * allow entry's "url" glob and no deny entry's. The caller opens the returned text, not the input.
 */
#include "framework/plugins/opener_scope.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <glib.h>

#include "framework/permissions/glob.h"

namespace velnor::fw::plugins {

std::expected<std::string, std::string> admit_opener_url(const Scope& scope, std::string_view url) {
    auto refuse = [&] { return std::unexpected(fmt::format("url not allowed on the configured scope: {}", url)); };
    std::string text(url);
    // Only a well-formed absolute URI is handed to the desktop.
    bool control = std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (control || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return refuse();
    auto colon = text.find(':');
    std::transform(text.begin(), text.begin() + std::ptrdiff_t(colon), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    auto matches = [&](const Json& entry) {
        return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
               Glob(entry["url"].get<std::string>()).matches(text);
    };
    // Deny wins over allow, an empty allow list refuses every URL, and path entries, which have no
    // string "url", never match.
    if (std::ranges::any_of(scope.deny, matches) || !std::ranges::any_of(scope.allow, matches)) return refuse();
    return text;
}

}  // namespace velnor::fw::plugins
