#pragma once
// Bytes between the page and the native side travel as {"base64": TEXT}
// (standard alphabet, padded).
#include <expected>
#include <string>
#include <string_view>

namespace velnor::fw::plugins {

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velnor::fw::plugins
