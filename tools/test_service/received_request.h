#pragma once
// Turns the raw bytes of one HTTP/1.1 request into its log record.
#include <string_view>

#include "tools/test_service/test_service.h"

namespace velnor::test_service {

ReceivedRequest parse_received_request(std::string_view raw);

}  // namespace velnor::test_service
