#include "src/sync/http_client.h"

#include "platform/curl_handles.h"
#include "platform/curl_on_demand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velnor::sync {
namespace {

using base::Error;
using base::ErrorKind;
using platform::curl_lib;

using CurlPtr = platform::CurlEasy;
using HeaderList = platform::CurlSlist;
using UrlPtr = platform::CurlUrl;
using platform::CurlText;

std::unexpected<Error> builder_error() { return std::unexpected(Error(ErrorKind::bad_request, "builder error")); }

std::unexpected<Error> sending_error(const std::string& url) {
    return std::unexpected(Error(ErrorKind::network, "error sending request for url (" + url + ")"));
}

// The URL parser of the web writes these bytes of an address as escapes; curl would refuse them.
std::string escape_for_wire(const std::string& url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c == ' ' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// An absolute http(s) URL with a host, in curl's normalised form.
std::optional<std::string> parse_url(const std::string& text) {
    // curl reads the address as a C string: a NUL would silently cut it to another one.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    UrlPtr url(curl_lib().url());
    if (!url) return std::nullopt;
    if (curl_lib().url_set(url.get(), CURLUPART_URL, escape_for_wire(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* part = nullptr;
    if (curl_lib().url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
    CurlText scheme(part);
    if (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0) return std::nullopt;
    if (curl_lib().url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
    CurlText host(part);
    if (!host || !*host) return std::nullopt;
    if (curl_lib().url_get(url.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return std::nullopt;
    CurlText normalised(part);
    return std::string(normalised.get());
}

// The body goes out piece by piece, so that a large content is never copied
// and a part read from a source is never held whole.
struct BodyPiece {
    std::string bytes;
    BodySource source;  // set: `size` bytes from here instead of `bytes`
    std::uint64_t size = 0;

    std::uint64_t length() const { return source ? size : bytes.size(); }
};

struct BodyReader {
    std::vector<BodyPiece> pieces;
    std::size_t piece = 0;
    std::uint64_t offset = 0;
    std::optional<Error> local_error;

    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const auto& p : pieces) sum += p.length();
        return sum;
    }

    // False when the source failed: the error is kept and the transfer cut.
    bool fill(char* buffer, std::size_t room, std::size_t& written) {
        while (written < room && piece < pieces.size()) {
            auto& current = pieces[piece];
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(room - written, current.length() - offset));
            if (current.source && n > 0) {
                auto got = current.source(std::span<char>(buffer + written, n));
                if (!got) {
                    local_error = std::move(got.error());
                    return false;
                }
                if (*got == 0 || *got > n) {
                    local_error = Error(ErrorKind::file_system, "read: the content changed while it was sent");
                    return false;
                }
                written += *got;
                offset += *got;
            } else {
                std::memcpy(buffer + written, current.bytes.data() + offset, n);
                written += n;
                offset += n;
            }
            if (offset == current.length()) {
                ++piece;
                offset = 0;
            }
        }
        return true;
    }

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
        auto& reader = *static_cast<BodyReader*>(self);
        std::size_t written = 0;
        try {
            if (!reader.fill(buffer, size * count, written)) return CURL_READFUNC_ABORT;
        } catch (...) {
            return CURL_READFUNC_ABORT;
        }
        return written;
    }
};

// Double quotes and line breaks of a name cannot stand in the part header.
std::string escape_part_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::vector<BodyPiece> form_pieces(MultipartForm form) {
    std::vector<BodyPiece> pieces;
    std::string head;
    for (auto& part : form.parts) {
        head += "--" + form.boundary + "\r\nContent-Disposition: form-data; name=\"" + escape_part_name(part.name) + "\"";
        if (part.file_name) head += "; filename=\"" + escape_part_name(*part.file_name) + "\"";
        head += "\r\n";
        if (part.content_type) head += "Content-Type: " + *part.content_type + "\r\n";
        head += "\r\n";
        pieces.push_back({.bytes = std::move(head)});
        if (part.source) pieces.push_back({.source = std::move(part.source), .size = part.source_size});
        else pieces.push_back({.bytes = std::move(part.data)});
        head = "\r\n";
    }
    head += "--" + form.boundary + "--\r\n";
    pieces.push_back({.bytes = std::move(head)});
    return pieces;
}

// What an error answer's body may keep while the content goes to a sink.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// libcurl's buffer for a streamed body, either way.
constexpr long kStreamBuffer = 256 * 1024;

struct Exchange {
    std::string body;
    long status = 0;
    // Complete heads with a final status (not 1xx), redirects included.
    long heads = 0;
    const BodySink* sink = nullptr;
    std::optional<Error> local_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& exchange = *static_cast<Exchange*>(self);
    std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            auto blank = line.find(' ');
            exchange.status =
                blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
        } else if ((line == "\r\n" || line == "\n") && exchange.status >= 200) {
            ++exchange.heads;
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& exchange = *static_cast<Exchange*>(self);
    const std::string_view piece(data, size * count);
    try {
        if (exchange.sink && exchange.status >= 200 && exchange.status <= 299) {
            if (auto taken = (*exchange.sink)(piece); !taken) {
                exchange.local_error = std::move(taken.error());
                return 0;
            }
        } else if (exchange.sink) {
            exchange.body.append(piece.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, exchange.body.size())));
        } else {
            exchange.body.append(piece);
        }
    } catch (...) {
        // Out of memory, or a sink that throws: the body breaks off here.
        return 0;
    }
    return piece.size();
}

bool breaks_off_body(CURLcode code) {
    switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
    }
}

// The request's method, and its body (a form's parts or plain bytes) for the reader to hand out.
void set_body_and_method(CURL* curl, HttpRequest& request, BodyReader& reader) {
    if (request.form) {
        // A part read from a source goes out in larger pieces: fewer reads and callbacks.
        if (std::ranges::any_of(request.form->parts, [](const FormPart& part) { return bool(part.source); }))
            curl_lib().easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBuffer);
        reader.pieces = form_pieces(std::move(*request.form));
    } else if (request.body) {
        reader.pieces.push_back({.bytes = std::move(*request.body)});
    }
    if (request.method == "GET") {
        curl_lib().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_lib().easy_setopt(curl, CURLOPT_POST, 1L);
        curl_lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.total()));
        curl_lib().easy_setopt(curl, CURLOPT_READFUNCTION, BodyReader::read);
        curl_lib().easy_setopt(curl, CURLOPT_READDATA, &reader);
        if (request.method != "POST") curl_lib().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// Where the request goes and how long it may take: the URL, the schemes it
// may use and follow, and the timeouts.
void set_transfer_options(CURL* curl, const std::string& url, const HttpTimeouts& timeouts) {
    curl_lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked for under TLS is never followed into the clear, where the
    // headers (the bearer among them) and the body would travel readable.
    curl_lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    curl_lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_lib().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_lib().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((timeouts.stall.count() + 999) / 1000)));
    if (timeouts.total.count() > 0) curl_lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
}

}  // namespace

struct HttpClient::Handle {
    CurlPtr curl;
};

HttpClient::HttpClient(HttpTimeouts timeouts) : handle_(std::make_unique<Handle>()), timeouts_(timeouts) {
    if (platform::load_curl()) handle_->curl.reset(curl_lib().easy_init());
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::send(HttpRequest request) {
    // Without the library nothing could be sent: the request fails as one that was not.
    if (!platform::load_curl()) return sending_error(request.url);
    CURL* curl = handle_->curl.get();
    if (!curl) return builder_error();
    auto url = parse_url(request.url);
    if (!url) return builder_error();

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        if (!is_header_value(value)) return builder_error();
        std::string line = name + ": " + value;
        headers.reset(curl_lib().slist_append(headers.release(), line.c_str()));
    }
    // No waiting for "100 Continue": not every service answers it.
    headers.reset(curl_lib().slist_append(headers.release(), "Expect:"));

    curl_lib().easy_reset(curl);  // the second request of a download starts clean, on the same connections
    Exchange exchange;
    exchange.sink = request.sink ? &request.sink : nullptr;
    BodyReader reader;
    set_transfer_options(curl, *url, timeouts_);
    curl_lib().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_lib().easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_lib().easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

    if (exchange.sink) curl_lib().easy_setopt(curl, CURLOPT_BUFFERSIZE, kStreamBuffer);
    set_body_and_method(curl, request, reader);

    CURLcode code = curl_lib().easy_perform(curl);
    char* effective = nullptr;
    curl_lib().easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    std::string where = effective ? effective : *url;
    long redirects = 0;
    curl_lib().easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);

    HttpResponse response;
    if (auto cut = exchange.local_error ? exchange.local_error : reader.local_error) {
        response.status = exchange.status;
        response.body_complete = false;
        response.local_error = std::move(cut);
        return response;
    }
    if (code != CURLE_OK) {
        // A body sent from memory is not sent again after 307/308: curl then fails to rewind it.
        if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) ||
            (code == CURLE_SEND_FAIL_REWIND && redirects > 0))
            return std::unexpected(Error(ErrorKind::redirect, "error following redirect for url (" + where + ")"));
        // The answer's own head has come only when there is one more head than the redirects
        // followed; a head that a redirect left behind is no answer. A stall is a time-out of
        // the exchange, whenever it comes.
        const bool answered = exchange.heads > redirects;
        if (!(answered && breaks_off_body(code)))
            return sending_error(where);
        response.body_complete = false;
    }
    response.status = exchange.status;
    char* content_type = nullptr;
    curl_lib().easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    response.content_type = content_type ? content_type : "";
    response.body = std::move(exchange.body);
    return response;
}

}  // namespace velnor::sync
