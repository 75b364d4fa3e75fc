#pragma once
// One call's JSON text read into the value the router takes, within the
// limits of a call (framework/invoke/limits.h): its size, what its value
// costs in memory, and its nesting. Long arrays of numbers 0 to 255 (the
// bytes of a file or of pixels) are read straight into bytes; the commands
// that take bytes read them with page_bytes, every other command gets them
// back as arrays.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke/plugin.h"

namespace velnor::fw {

// The error of a call whose text is larger than kMaxCallBytes.
std::string oversized_call_error();

// The bytes of an argument the page sent as an array of numbers 0 to 255;
// nullopt when it is no such array.
std::optional<std::vector<uint8_t>> page_bytes(const Json& value);
// How many bytes such an argument holds, read without going through them;
// nullopt when it is not an array.
std::optional<size_t> page_bytes_count(const Json& value);

}  // namespace velnor::fw
