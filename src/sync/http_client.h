#pragma once
// One HTTP client of the engine: a libcurl easy handle with its own
// connections. Every operation makes a new one; a download passes its one
// client to both of its requests.
//
// `send` waits for the whole answer. Its error is the client's cause text,
// with its kind: "builder error" (`bad_request`: an address that is no
// absolute http(s) URL or holds a NUL, a header value with a byte a header
// may not hold), "error sending request for url (…)" (`network`: no answer
// head arrived: refused, reset, also after a redirect; or the exchange
// stalled or timed out, before or after the head), "error following redirect
// for url (…)" (`redirect`: too many, another scheme, from https to http, a
// sent body that would have to go again after 307/308). A body that breaks off
// after the head is no error of `send`: the response says so in
// `body_complete`.
//
// Large bodies stream: a request may take a part's bytes from a source as
// they go out, and hand the body of an answer from 200 to 299 to a sink as it
// arrives. When a source or sink fails, the transfer is cut and the response
// carries that failure in `local_error`. Nothing thrown inside a libcurl
// callback leaves it: the transfer is cut and fails like a broken exchange.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velnor::sync {

struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    // An answer that moves no byte for this long is abandoned.
    std::chrono::milliseconds stall{60'000};
    // The whole exchange; 0 sets no bound, so that large contents may take their time.
    std::chrono::milliseconds total{0};
};

// Fills the buffer with the next bytes of a part; never more than it holds.
using BodySource = std::function<base::Result<std::size_t>(std::span<char>)>;
// Takes the next piece of an answer's body.
using BodySink = std::function<base::Result<void>(std::string_view)>;

struct FormPart {
    std::string name;
    std::string data;
    // When set, the part is `source_size` bytes from `source` instead of `data`.
    BodySource source;
    std::uint64_t source_size = 0;
    std::optional<std::string> file_name;     // set for a file part
    std::optional<std::string> content_type;  // set for a file part
};

struct MultipartForm {
    std::string boundary;
    std::vector<FormPart> parts;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> body;
    std::optional<MultipartForm> form;
    // When set, an answer from 200 to 299 goes here instead of `HttpResponse::body`.
    BodySink sink;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // "" when the answer names none
    std::string body;
    bool body_complete = true;
    // The failure of the request's source or sink that cut the transfer.
    std::optional<base::Error> local_error;
};

class HttpClient {
public:
    explicit HttpClient(HttpTimeouts timeouts = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    base::Result<HttpResponse> send(HttpRequest request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    HttpTimeouts timeouts_;
};

}  // namespace velnor::sync
