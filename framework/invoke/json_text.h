#pragma once
// The one serialisation of what goes to the page: replies, events and their
// envelopes. It never throws: bytes that are not UTF-8 (a service header, a
// file name) become U+FFFD, as the engine's own events already do.
#include <string>
#include <string_view>

#include "framework/invoke/plugin.h"

namespace velnor::fw {

std::string json_text(const Json& value);

// Text made elsewhere that is handed on as it stands, repaired only when it
// is not UTF-8 (WebKit and GVariant take nothing else).
std::string utf8_text(std::string text);

}  // namespace velnor::fw
