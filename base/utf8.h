#pragma once
// Text shown to the page or stored is UTF-8; Linux paths and service bodies
// are bytes. Each maximal invalid subsequence becomes one U+FFFD, as the
// Unicode standard recommends and as browsers decode.
#include <string>
#include <string_view>

namespace velnor::base {

std::string repair_utf8(std::string_view bytes);

}  // namespace velnor::base
