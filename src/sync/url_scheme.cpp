#include "src/sync/url_scheme.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace velnor::sync {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    // Each byte goes through unsigned char before tolower, so bytes past ASCII stay defined.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Equal sizes make the prefix test a full case-blind equality.
bool equals_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

// The host of "scheme://[userinfo@]host[:port][/...]", brackets kept.
std::string_view host_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    // Clients read a backslash, a blank or a byte past ASCII here each their own way: no host of ours.
    if (std::any_of(authority.begin(), authority.end(),
                    [](unsigned char c) { return c == '\\' || c <= 0x20 || c >= 0x7F; }))
        return {};
    // The last '@' ends the userinfo, so an '@' inside it cannot shift the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // The brackets stay for is_loopback_v6; a missing ']' yields an empty host that matches
        // nothing.
        return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
    }
    return authority.substr(0, std::min(authority.find(':'), authority.size()));
}

bool is_loopback_v4(std::string_view host) {
    int parts = 0;
    int first = -1;
    while (!host.empty()) {
        const auto dot = std::min(host.find('.'), host.size());
        const std::string_view part = host.substr(0, dot);
        // Four parts of one to three digits, each at most 255, first 127: "127.1" has two parts
        // and fails, and a trailing dot fails on the empty remainder.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        int value = 0;
        // The digit check already passed and three digits fit an int, so the result is not
        // checked.
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == host.size()) break;
        host.remove_prefix(dot + 1);
        if (host.empty()) return false;
    }
    return parts == 4 && first == 127;
}

bool is_loopback_v6(std::string_view bracketed) {
    if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    in6_addr address{};
    // A zone index ("%eth0") is refused outright; inet_pton returns 1 only on a valid address.
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
    return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

}  // namespace

Wire wire_of(std::string_view url) {
    if (starts_with_nocase(url, "https://")) return Wire::tls;
    if (starts_with_nocase(url, "http://")) return Wire::clear;
    return Wire::unknown;
}

bool is_loopback_http(std::string_view url) {
    if (wire_of(url) != Wire::clear) return false;
    const std::string_view host = host_of(url);
    return equals_nocase(host, "localhost") || is_loopback_v4(host) || is_loopback_v6(host);
}

bool is_weaker_than(std::string_view url, std::string_view origin) {
    // Any URL that is not tls counts as weaker, an unknown scheme included.
    return wire_of(origin) == Wire::tls && wire_of(url) != Wire::tls;
}

bool is_clear_off_loopback(std::string_view origin) { return wire_of(origin) == Wire::clear && !is_loopback_http(origin); }

}  // namespace velnor::sync
