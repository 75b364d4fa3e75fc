#pragma once
#include <string>

namespace velnor::sync {

// "404 Not Found"; "{code} <unknown status code>" for a code with no standard phrase.
std::string status_text(long code);

}  // namespace velnor::sync
