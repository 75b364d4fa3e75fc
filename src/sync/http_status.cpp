/*
 * Joins a status code and its standard reason phrase into one text, with a fallback phrase.
 */
#include "src/sync/http_status.h"

#include "base/reason_phrase.h"

namespace velnor::sync {

std::string status_text(long code) {
    const std::string_view phrase = base::reason_phrase(code);
    return std::to_string(code) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace velnor::sync
