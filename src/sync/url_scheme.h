#pragma once
// What an address's scheme promises about the wire: `https` is sent under
// TLS, `http` in the clear. Plain text is for the local machine only.
#include <string>
#include <string_view>

namespace velnor::sync {

enum class Wire { clear, tls, unknown };

// By the scheme, in any letter case; anything but http and https is unknown.
Wire wire_of(std::string_view url);

// An http address whose host is this machine: localhost, 127.0.0.0/8 written
// as four decimal numbers, or [::1] (in any of its spellings).
bool is_loopback_http(std::string_view url);

// An address that would travel with less protection than `origin` does: any
// but https when the origin is https.
bool is_weaker_than(std::string_view url, std::string_view origin);

// A service origin that would send the session token in the clear over a
// network: http to a host other than this machine.
bool is_clear_off_loopback(std::string_view origin);

}  // namespace velnor::sync
