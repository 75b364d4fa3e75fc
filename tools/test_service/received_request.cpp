/*
 * Rebuilds a request record from the raw bytes a connection read. The request line is split into
 * method, target, path and query. Header fields are kept in arrival order with their names spelled
 * as sent, and the body is taken either by chunked decoding or by Content-Length. Parsing never
 * fails: any part that is missing comes out empty. Header lookups ignore letter case.
 */
#include "tools/test_service/received_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velnor::test_service {
namespace {

// ASCII case-insensitive equality: "content-length" matches "Content-Length". Strings of different
// lengths fail before any character is compared.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Walks chunks of the form "hex size CRLF data CRLF". For example, "5\r\nhello\r\n0\r\n\r\n"
// yields "hello". Decoding stops at a zero size, at a size that cannot be parsed, or at a missing
// line end. A chunk cut short still keeps the bytes that arrived.
std::string decode_chunked(std::string_view data) {
    std::string body;
    while (true) {
        auto line_end = data.find("\r\n");
        if (line_end == std::string_view::npos) break;
        std::size_t size = 0;
        auto line = data.substr(0, line_end);
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || size == 0) break;
        data.remove_prefix(line_end + 2);
        body.append(data.substr(0, size));
        if (data.size() < size + 2) break;
        data.remove_prefix(size + 2);
    }
    return body;
}

}  // namespace

// When a name repeats, the first field in arrival order wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return h.value;
    return std::nullopt;
}

std::vector<std::string> ReceivedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.name);
    return names;
}

ReceivedRequest parse_received_request(std::string_view raw) {
    ReceivedRequest request;
    // With no blank line, the whole input is treated as the head and the body stays empty.
    auto head_end = raw.find("\r\n\r\n");
    auto head = raw.substr(0, head_end);
    auto rest = head_end == std::string_view::npos ? std::string_view{} : raw.substr(head_end + 4);

    auto line_end = head.find("\r\n");
    auto request_line = head.substr(0, line_end);
    // The target is whatever lies between the first and last blank. "GET
    // /api/drive/files?parentId=x HTTP/1.1" gives path "/api/drive/files" and query "parentId=x".
    // A line with only one blank leaves the target empty.
    auto first_blank = request_line.find(' ');
    auto last_blank = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, first_blank));
    if (first_blank != std::string_view::npos && last_blank > first_blank)
        request.target = std::string(request_line.substr(first_blank + 1, last_blank - first_blank - 1));
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    auto fields = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!fields.empty()) {
        auto end = fields.find("\r\n");
        auto field = fields.substr(0, end);
        fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
        auto colon = field.find(':');
        // Lines with no colon are skipped. The value is trimmed of spaces and tabs, while the name
        // is kept untrimmed.
        if (colon == std::string_view::npos) continue;
        request.headers.push_back({std::string(field.substr(0, colon)),
                                   std::string(trim(field.substr(colon + 1)))});
    }

    // When both headers are present, chunked encoding takes precedence over Content-Length.
    auto encoding = request.header("Transfer-Encoding");
    if (encoding && same_name(*encoding, "chunked")) {
        request.body = decode_chunked(rest);
    } else if (auto length = request.header("Content-Length")) {
        std::size_t n = 0;
        // A length that cannot be parsed leaves n at 0, which gives an empty body. A length larger
        // than what was read is clamped by substr.
        std::from_chars(length->data(), length->data() + length->size(), n);
        request.body = std::string(rest.substr(0, n));
    }
    return request;
}

}  // namespace velnor::test_service
