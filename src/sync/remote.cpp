#include "src/sync/remote.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "src/sync/body_text.h"
#include "src/sync/display_path.h"
#include "src/sync/http_status.h"
#include "src/sync/mime.h"

namespace velnor::sync {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* builder_error = "builder error";
constexpr const char* decode_error = "error decoding response body";
constexpr const char* body_error = "request or response body error";
constexpr const char* unknown_type = "application/octet-stream";

// The step words of one operation's errors.
struct Words {
    std::string_view send;    // "list http: "
    std::string_view status;  // "list "
    std::string_view json;    // "list json: "
};

constexpr Words list_words{"list http: ", "list ", "list json: "};
constexpr Words detail_words{"detail http: ", "detail ", "detail json: "};
constexpr Words mkdir_words{"mkdir http: ", "mkdir ", "mkdir json: "};
constexpr Words upload_words{"http: ", "upload ", "json: "};
constexpr Words content_words{"dl http: ", "dl ", "dl body: "};

Headers service_headers(const ServiceAccount& account) {
    return {{"Authorization", bearer_header(account)},
            {"Origin", account.api_base},
            {"Referer", account.api_base + "/dashboard/drive"}};
}

std::string status_error(const Words& words, const HttpResponse& response) {
    std::string body = response.body_complete ? decode_body_text(response.body, response.content_type) : "";
    return std::string(words.status) + status_text(response.status) + ": " + body;
}

// Sends, then keeps only an answer from 200 to 299 whose body arrived whole.
std::expected<std::string, std::string> exchange(HttpClient& client, HttpRequest request, const Words& words) {
    auto response = client.send(std::move(request));
    if (!response) return std::unexpected(std::string(words.send) + response.error());
    // The caller's own source or sink failed: its text says what.
    if (response->local_error) return std::unexpected(std::move(*response->local_error));
    if (response->status < 200 || response->status > 299) return std::unexpected(status_error(words, *response));
    if (!response->body_complete) return std::unexpected(std::string(words.json) + body_error);
    return std::move(response->body);
}

std::expected<std::string, std::string> read_uid(const std::string& body, const Words& words) {
    auto uid = parse_created_uid(body);
    if (!uid) return std::unexpected(std::string(words.json) + decode_error);
    return std::move(*uid);
}

// A detail address carries the uid as it stands. A uid that would make it name
// something else (another path, a query, a fragment, an escape the service
// decodes, a dot segment, a control byte that cuts or breaks the address)
// cannot be asked for.
bool is_plain_segment(std::string_view uid) {
    if (uid.empty() || uid == "." || uid == "..") return false;
    return std::ranges::none_of(uid, [](unsigned char c) {
        return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%';
    });
}

std::string content_type_for(const std::optional<std::string>& extension) {
    if (!extension || display_text(*extension) != *extension) return unknown_type;
    std::string_view bare = *extension;
    if (bare.starts_with('.')) bare.remove_prefix(1);
    return mime_type_for_extension(bare).value_or(unknown_type);
}

std::string random_boundary() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string boundary;
    for (int n = 0; n < 4; ++n) {
        std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
        if (n > 0) boundary += '-';
        for (int shift = 60; shift >= 0; shift -= 4) boundary += hex[(value >> shift) & 15];
    }
    return boundary;
}

}  // namespace

ServiceAccount service_account(const SyncContext& context) {
    return context.settings->with_lock(
        [](const SyncSettings& settings) { return ServiceAccount{settings.api_base, settings.token}; });
}

std::string bearer_header(const ServiceAccount& account) { return "Bearer " + account.token; }

std::string bearer_header(const SyncContext& context) { return bearer_header(service_account(context)); }

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::expected<std::vector<ApiFile>, std::string> list_remote_folder(const ServiceAccount& account,
                                                                    const std::optional<std::string>& parent_uid) {
    std::string query = parent_uid ? "?parentId=" + percent_encode(*parent_uid) : "";
    HttpClient client;
    auto body = exchange(client,
                         {.url = account.api_base + "/api/drive/files" + query, .headers = service_headers(account)},
                         list_words);
    if (!body) return std::unexpected(body.error());
    auto list = parse_api_list(*body);
    if (!list) return std::unexpected(std::string(list_words.json) + decode_error);
    return std::move(list->files);
}

std::expected<std::string, std::string> fetch_file_detail(const ServiceAccount& account, HttpClient& client,
                                                          const std::string& uid) {
    if (!is_plain_segment(uid)) return std::unexpected(std::string(detail_words.send) + builder_error);
    auto body = exchange(client,
                         {.url = account.api_base + "/api/drive/files/" + uid, .headers = service_headers(account)},
                         detail_words);
    if (!body) return std::unexpected(body.error());
    auto detail = parse_api_file_detail(*body);
    if (!detail) return std::unexpected(std::string(detail_words.json) + decode_error);
    if (!detail->downloadUrl) return std::unexpected("no downloadUrl");
    return std::move(*detail->downloadUrl);
}

std::expected<std::string, std::string> download_content(HttpClient& client, const std::string& url) {
    return exchange(client, {.url = url}, content_words);
}

std::expected<void, std::string> download_content(HttpClient& client, const std::string& url, BodySink sink) {
    auto body = exchange(client, {.url = url, .sink = std::move(sink)}, content_words);
    if (!body) return std::unexpected(body.error());
    return {};
}

std::expected<std::string, std::string> create_remote_folder(const ServiceAccount& account, const std::string& name,
                                                             const std::optional<std::string>& parent_uid) {
    nlohmann::ordered_json folder = {{"name", name},
                                     {"parentId", parent_uid ? nlohmann::ordered_json(*parent_uid) : nullptr}};
    auto headers = service_headers(account);
    headers.emplace_back("Content-Type", "application/json");
    HttpClient client;
    auto body = exchange(client,
                         {.method = "POST",
                          .url = account.api_base + "/api/drive/files",
                          .headers = std::move(headers),
                          .body = folder.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
                         mkdir_words);
    if (!body) return std::unexpected(body.error());
    return read_uid(*body, mkdir_words);
}

std::expected<CreatedEntry, std::string> upload_remote_file(const ServiceAccount& account, UploadBody content,
                                                           const std::string& file_name,
                                                           const std::optional<std::string>& extension,
                                                           const std::optional<std::string>& parent_uid) {
    auto content_type = content_type_for(extension);
    if (auto fault = media_type_fault(content_type)) return std::unexpected("mime: " + *fault);

    MultipartForm form{.boundary = random_boundary()};
    form.parts.push_back({.name = "file",
                          .data = std::move(content.bytes),
                          .source = std::move(content.source),
                          .source_size = content.size,
                          .file_name = file_name,
                          .content_type = content_type});
    if (parent_uid) form.parts.push_back({.name = "parentId", .data = *parent_uid});

    auto headers = service_headers(account);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + form.boundary);
    HttpClient client;
    auto body = exchange(client,
                         {.method = "POST",
                          .url = account.api_base + "/api/drive/files",
                          .headers = std::move(headers),
                          .form = std::move(form)},
                         upload_words);
    if (!body) return std::unexpected(body.error());
    auto entry = parse_created_entry(*body);
    if (!entry) return std::unexpected(std::string(upload_words.json) + decode_error);
    return std::move(*entry);
}

// The task-side forms: one copy of the settings per request.

std::expected<std::vector<ApiFile>, std::string> list_remote_folder(const SyncContext& context,
                                                                    const std::optional<std::string>& parent_uid) {
    return list_remote_folder(service_account(context), parent_uid);
}

std::expected<std::string, std::string> fetch_file_detail(const SyncContext& context, HttpClient& client,
                                                          const std::string& uid) {
    return fetch_file_detail(service_account(context), client, uid);
}

std::expected<std::string, std::string> create_remote_folder(const SyncContext& context, const std::string& name,
                                                             const std::optional<std::string>& parent_uid) {
    return create_remote_folder(service_account(context), name, parent_uid);
}

std::expected<CreatedEntry, std::string> upload_remote_file(const SyncContext& context, UploadBody content,
                                                           const std::string& file_name,
                                                           const std::optional<std::string>& extension,
                                                           const std::optional<std::string>& parent_uid) {
    return upload_remote_file(service_account(context), std::move(content), file_name, extension, parent_uid);
}

}  // namespace velnor::sync
