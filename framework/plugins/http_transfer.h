#pragma once
// One HTTP exchange of the page, sent from the native side with libcurl. The
// page's headers go out as given; the transfer adds only a User-Agent, the
// multipart content type of a form and a Content-Length of 0 for a POST or
// PUT without a body. Redirects are not followed: the page sees them. The
// headers a page may not set (request_headers.h) are refused before this.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/plugins/cookie_jar.h"
#include "framework/plugins/transfer_timeouts.h"
#include "framework/plugins/url_scope.h"

namespace velnor::fw::plugins {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;  // set for a file part
    std::optional<std::string> type;
    std::optional<std::filesystem::path> file;  // content read from this admitted file instead of `data`
};

struct HttpRequest {
    std::string method;
    ScopedUrl url;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::vector<FormPart>> form;
    TransferTimeouts timeouts;
};

struct HttpResponse {
    long status = 0;
    std::string url;
    HeaderList headers;  // names in lower case, repeated names kept in order
    std::string body;
};

// Blocks until the exchange ends; `cancelled` aborts it at the next chance,
// a stall or a connection that takes too long ends it with the send failure.
std::expected<HttpResponse, std::string> perform_transfer(const HttpRequest& request, CookieJar& cookies,
                                                          const std::string& user_agent,
                                                          const std::atomic<bool>& cancelled);

}  // namespace velnor::fw::plugins
