/*
 * Decides whether a request URL falls inside an HTTP scope and, if it does, returns the parsed
 * curl handle together with curl's own text for it. admit_url parses the URL with curl and splits
 * it into lowercased scheme and host, effective port and raw path. It refuses the URL if it
 * carries userinfo or a dot segment hidden by percent-encoding. The URL must then match no deny
 * entry and at least one allow entry. entry_matches parses each entry's pattern the same way on
 * every call and compares it part by part, matching the path with Glob.
 */
#include "framework/plugins/url_scope.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "framework/permissions/glob.h"

namespace velnor::fw::plugins {

using platform::curl_lib;
using platform::CurlText;
using platform::CurlUrl;

namespace {

// has_userinfo records only that a user or password is present, so URLs and patterns carrying one
// can be refused without keeping the value.
struct UrlParts {
    std::string scheme, host, port, path;
    bool has_userinfo = false;
};

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Returns nullopt when curl has no such part, for example no user in the URL, so callers treat an
// absent part like a failed lookup; the copy is taken while CurlText still holds raw.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_lib().url_get(url, which, &raw, flags) != CURLUE_OK) return std::nullopt;
    CurlText owned(raw);
    return std::string(raw);
}

std::optional<UrlParts> parts_of(CURLU* url) {
    UrlParts parts;
    auto scheme = part(url, CURLUPART_SCHEME);
    auto host = part(url, CURLUPART_HOST);
    auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = part(url, CURLUPART_PATH);
    if (!scheme || !host || !port || !path) return std::nullopt;
    // Scheme and host compare case-insensitively because they are lowercased here; the path keeps
    // its case and its percent-escapes.
    parts.scheme = lower(*scheme);
    parts.host = lower(*host);
    parts.port = *port;
    parts.path = *path;
    parts.has_userinfo = part(url, CURLUPART_USER).has_value() || part(url, CURLUPART_PASSWORD).has_value();
    return parts;
}

CurlUrl parse(std::string_view text) {
    CurlUrl url(curl_lib().url());
    // A null handle from any step is read by every caller as a refusal.
    if (!url) return nullptr;
    // No scheme guessing: "127.0.0.1:8787/api" is not a URL here.
    if (curl_lib().url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A "%2e%2e" segment passes a path glob as text but means ".." to the server.
bool has_hidden_dot_segment(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A '%' decodes only when two hex digits follow it: "%2e" becomes '.' (2*16+14 = 46),
        // while "%zz" or a trailing "%2" stays as text.
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            decoded += char(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    // Walks every segment between slashes, including empty ones at either end: "/a/%2E%2e/b"
    // decodes to "/a/../b", whose segments "", "a", "..", "b" include "..", so it is refused;
    // literal "." and ".." segments are caught as well.
    std::size_t start = 0;
    while (start <= decoded.size()) {
        std::size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    // A decoded "%00" anywhere in the path also refuses it.
    return decoded.find('\0') != std::string::npos;
}

bool entry_matches(const Json& entry, const UrlParts& url) {
    // A malformed entry (not an object, or without a string "url") matches nothing: in the deny
    // list it blocks nothing, and in the allow list it admits nothing.
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return false;
    CurlUrl pattern_handle = parse(entry["url"].get<std::string>());
    if (!pattern_handle) return false;
    auto pattern = parts_of(pattern_handle.get());
    // A pattern that carries a user or password never matches any URL.
    if (!pattern || pattern->has_userinfo) return false;
    return pattern->scheme == url.scheme && pattern->host == url.host && pattern->port == url.port &&
           Glob(pattern->path, '/').matches(url.path);
}

}  // namespace

std::expected<ScopedUrl, std::string> admit_url(const Scope& scope, std::string_view url) {
    auto refuse = [&] { return std::unexpected(fmt::format("url not allowed on the configured scope: {}", url)); };
    // A curl library that fails to load is reported as a send error, so it reads differently from
    // a scope refusal.
    if (auto loaded = platform::load_curl(); !loaded)
        return std::unexpected(fmt::format("error sending request for url ({}): {}", url, loaded.error()));
    CurlUrl handle = parse(url);
    if (!handle) return refuse();
    auto parts = parts_of(handle.get());
    // The cheap refusals run before any entry is parsed.
    if (!parts || parts->has_userinfo || has_hidden_dot_segment(parts->path)) return refuse();
    auto matches = [&](const Json& entry) { return entry_matches(entry, *parts); };
    // Deny wins: a URL that matches both lists is refused, and an empty allow list refuses every
    // URL.
    if (std::ranges::any_of(scope.deny, matches) || !std::ranges::any_of(scope.allow, matches)) return refuse();
    // The returned text is curl's rendering of the checked handle, so the request sends what was
    // checked rather than the caller's original string.
    auto text = part(handle.get(), CURLUPART_URL);
    if (!text) return refuse();
    return ScopedUrl{std::move(handle), std::move(*text)};
}

}  // namespace velnor::fw::plugins
