/*
 * Checks a header and a method a page wants to send against fixed lists, comparing names
 * case-insensitively with tolower on each byte. A header is refused when its name is listed or
 * begins with Proxy- or Sec-; a method-override header is refused when any comma-separated item of
 * its value is a forbidden method, and the reason names that item.
 */
#include "framework/plugins/request_headers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace velnor::fw::plugins {

namespace {

// ranges::equal also requires equal lengths, so "Host" never matches "Hosts".
bool same_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool starts_with_text(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

constexpr std::array<std::string_view, 19> forbidden_names = {
    "Accept-Charset", "Accept-Encoding", "Access-Control-Request-Headers", "Access-Control-Request-Method",
    "Connection", "Content-Length", "Cookie", "Cookie2", "Date", "DNT", "Expect", "Host", "Keep-Alive",
    "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Via",
};

constexpr std::array<std::string_view, 3> method_overrides = {"X-HTTP-Method", "X-HTTP-Method-Override",
                                                              "X-Method-Override"};

// Only spaces and tabs are stripped, the blanks that may surround items of a header list.
std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The first forbidden method of a comma-separated list, if any.
std::optional<std::string_view> forbidden_method_in(std::string_view list) {
    // Walks the list item by item: for "GET, trace" the item "GET" passes, the prefix through the
    // comma is dropped, and " trace" trims to "trace", which is returned. An empty value is one
    // empty item and yields nothing.
    while (true) {
        auto comma = list.find(',');
        std::string_view method = trimmed(list.substr(0, comma));
        if (is_forbidden_method(method)) return method;
        if (comma == std::string_view::npos) return std::nullopt;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

bool is_forbidden_method(std::string_view method) {
    return same_text(method, "CONNECT") || same_text(method, "TRACE") || same_text(method, "TRACK");
}

std::optional<std::string> forbidden_header(std::string_view name, std::string_view value) {
    auto named = [&](std::string_view forbidden) { return same_text(name, forbidden); };
    if (std::ranges::any_of(forbidden_names, named) || starts_with_text(name, "Proxy-") || starts_with_text(name, "Sec-"))
        return fmt::format("the header {} may not be set by the page", name);
    // The returned method is a view into value, used before this call returns.
    if (std::ranges::any_of(method_overrides, named))
        if (auto method = forbidden_method_in(value)) return fmt::format("the header {} may not name the method {}", name, *method);
    return std::nullopt;
}

}  // namespace velnor::fw::plugins
