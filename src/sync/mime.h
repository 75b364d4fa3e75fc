#pragma once
// Media types by file-name extension, from the system's maintained table
// (/etc/mime.types of media-types). The first type that lists an extension
// wins; extensions compare without letter case.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velnor::sync {

std::optional<std::string> mime_type_for_extension(std::string_view extension);

// A media type read back from text: "type/subtype" of token characters with
// optional parameters; the error (kind `refused`) is the cause.
base::Result<void> check_media_type(std::string_view text);

}  // namespace velnor::sync
