#pragma once
// A response body as text: decoded with the charset its Content-Type names
// (UTF-8 when none or an unknown one), U+FFFD for what cannot be decoded.
#include <string>
#include <string_view>

namespace velnor::sync {

std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace velnor::sync
