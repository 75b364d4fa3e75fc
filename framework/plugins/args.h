#pragma once
// Reading a plugin command's arguments. A missing or mistyped argument is
// rejected with a text that names the command and the argument.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "framework/invoke/plugin.h"

namespace velnor::fw::plugins {

std::string invalid_argument(std::string_view command, std::string_view arg, std::string_view why);

std::expected<std::string, std::string> string_arg(const InvokeRequest& request, std::string_view arg);
std::expected<std::optional<std::string>, std::string> optional_string_arg(const InvokeRequest& request,
                                                                           std::string_view arg);
std::expected<std::int64_t, std::string> integer_arg(const InvokeRequest& request, std::string_view arg);
// As above, but a missing or null argument gives the fallback.
std::expected<std::string, std::string> string_arg(const InvokeRequest& request, std::string_view arg,
                                                   std::string fallback);
std::expected<std::int64_t, std::string> integer_arg(const InvokeRequest& request, std::string_view arg,
                                                     std::int64_t fallback);
bool bool_arg(const InvokeRequest& request, std::string_view arg, bool fallback);
// As bool_arg, but a value that is not a boolean is an error, not the fallback.
std::expected<bool, std::string> boolean_arg(const InvokeRequest& request, std::string_view arg, bool fallback);
// An object argument; {} when missing or null.
std::expected<Json, std::string> object_arg(const InvokeRequest& request, std::string_view arg);
// An array argument; [] when missing or null.
std::expected<Json, std::string> array_arg(const InvokeRequest& request, std::string_view arg);
// Every element of an array argument as text; none when missing or null.
std::expected<std::vector<std::string>, std::string> strings_arg(const InvokeRequest& request, std::string_view arg);

// A member of an object that the page passed: missing or null gives the
// fallback, another type an error "`key` expected …" for the caller to wrap.
std::expected<std::string, std::string> string_member(const Json& object, std::string_view key, std::string fallback);
std::expected<std::int64_t, std::string> integer_member(const Json& object, std::string_view key,
                                                        std::int64_t fallback);

// Text handed to the page: invalid UTF-8 sequences become U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return base::repair_utf8(bytes); }

}  // namespace velnor::fw::plugins
