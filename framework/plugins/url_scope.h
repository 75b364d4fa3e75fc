#pragma once
// The HTTP scope: a request URL is admitted when it matches an allow entry
// {"url": PATTERN} and no deny entry. Both sides are parsed as URLs, so the
// comparison is by scheme, host and effective port, then the path against the
// pattern's path glob; a userinfo part is never admitted.
#include <expected>
#include <string>
#include <string_view>

#include "framework/invoke/plugin.h"
#include "platform/curl_handles.h"

namespace velnor::fw::plugins {

using platform::CurlUrl;

// The parsed URL that was checked, so that the request sends exactly it.
struct ScopedUrl {
    CurlUrl handle;
    std::string text;  // the URL as curl will send it
};

std::expected<ScopedUrl, std::string> admit_url(const Scope& scope, std::string_view url);

}  // namespace velnor::fw::plugins
