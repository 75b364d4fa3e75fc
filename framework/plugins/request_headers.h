#pragma once
// What a page may not put on its requests, after the browser's own rules: the
// headers that frame the message or pick where it goes (Host, Content-Length,
// Transfer-Encoding, Connection, …), the ones the browser alone speaks
// (Cookie, Sec-*, Proxy-*, …), a method override naming a forbidden method,
// and the forbidden methods themselves. Origin and Referer stay the page's to
// set: its service client sends the service's own values.
#include <optional>
#include <string>
#include <string_view>

namespace velnor::fw::plugins {

// The reason a page may not send this header, or nothing when it may.
std::optional<std::string> forbidden_header(std::string_view name, std::string_view value);

// CONNECT, TRACE and TRACK, in any letter case.
bool is_forbidden_method(std::string_view method);

}  // namespace velnor::fw::plugins
