#pragma once
#include <string_view>

namespace velnor::base {

// The standard reason phrase of an HTTP status (RFC 9110 and its registry),
// empty for a status without one. Servers' own phrases are not trusted.
std::string_view reason_phrase(long status);

}  // namespace velnor::base
