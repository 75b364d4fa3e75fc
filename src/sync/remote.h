#pragma once
// The engine's five requests to the service's web API. Each makes exactly
// one HTTP request, never retries and yields its result or one error:
//   list_remote_folder   "list http: {}", "list {status}: {body}", "list json: {}"
//   fetch_file_detail    "detail http: {}", "detail {status}: {body}", "detail json: {}",
//                        "no downloadUrl", kClearDownload
//   download_content     "dl http: {}", "dl {status}: {body}", "dl body: {}"
//   create_remote_folder "mkdir http: {}", "mkdir {status}: {body}", "mkdir json: {}"
//   upload_remote_file   "mime: {}", "http: {}", "upload {status}: {body}", "json: {}"
// All but the content request carry, in this order, Authorization (the
// bearer), Origin (api_base as stored) and Referer (api_base +
// "/dashboard/drive"); the content request carries only Accept "*/*".
// Kinds: "… http: …" the client's (`network`, `redirect`, `bad_request`),
// "{status}" `http_status` with the status, "json"/"body" and a missing uid or
// downloadUrl `bad_data`, "mime" `refused`; a source's or sink's error
// comes back as it was.
// Addresses are plain concatenations of api_base and the path.
//
// Synchronous: callers run them on worker threads. The `SyncContext` forms
// copy the settings under their lock once per request, never across a wait.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/sync/http_client.h"
#include "src/sync/records.h"
#include "src/sync/state.h"

namespace velnor::sync {

// Where the requests go and with which session token.
struct ServiceAccount {
    std::string api_base;
    std::string token;
};

ServiceAccount service_account(const SyncContext& context);

std::string bearer_header(const ServiceAccount& account);
std::string bearer_header(const SyncContext& context);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay; every other byte is %XX, upper case.
std::string percent_encode(std::string_view text);

// `parent_uid` absent: the account's root; an empty uid is asked for as such.
base::Result<std::vector<ApiFile>> list_remote_folder(
    const ServiceAccount& account, const std::optional<std::string>& parent_uid);
base::Result<std::vector<ApiFile>> list_remote_folder(
    const SyncContext& context, const std::optional<std::string>& parent_uid);

// An https service's download address that is not https itself: the content
// would cross the network in the clear.
inline constexpr std::string_view kClearDownload = "dl http: the download address is not https";

// The detail record's downloadUrl. The uid goes into the address unescaped, so
// one that would change which resource it names ("", ".", "..", a control byte,
// "/", "\\", "?", "#", "%") fails as a builder error and nothing is sent.
base::Result<std::string> fetch_file_detail(const ServiceAccount& account,
                                            HttpClient& client, const std::string& uid);
base::Result<std::string> fetch_file_detail(const SyncContext& context,
                                            HttpClient& client, const std::string& uid);

// The whole body of a plain GET of `url`, on the download's client.
base::Result<std::string> download_content(HttpClient& client, const std::string& url);
// The same body handed to `sink` piece by piece as it arrives; a sink error
// cuts the transfer and comes back unchanged.
base::Result<void> download_content(HttpClient& client, const std::string& url, BodySink sink);

// The new folder's uid, "" when the answer carries no string uid.
base::Result<std::string> create_remote_folder(
    const ServiceAccount& account, const std::string& name, const std::optional<std::string>& parent_uid);
base::Result<std::string> create_remote_folder(
    const SyncContext& context, const std::string& name, const std::optional<std::string>& parent_uid);

// The uid of the remote folder that the chain of folder names below the root
// stands for (none for an empty chain: the root), listing each level not yet
// known and creating what is missing. A folder found or made is trusted for
// one pull interval; a listing teaches all the folders it holds. A 404 to any
// request of the context forms forgets every folder; a failed upload forgets
// the folder it went to and those below it. Errors: those of the listing and
// the creation, and "mkdir: no uid".
base::Result<std::optional<std::string>> resolve_remote_chain(
    const SyncContext& context, const std::vector<std::string>& names);

// What an upload sends: bytes in memory, or `size` bytes that `source` gives
// as they go out (a source error cuts the upload and comes back unchanged).
struct UploadBody {
    UploadBody(std::string bytes) : bytes(std::move(bytes)), size(this->bytes.size()) {}
    UploadBody(const char* bytes) : UploadBody(std::string(bytes)) {}
    UploadBody(BodySource source, std::uint64_t size) : source(std::move(source)), size(size) {}

    std::string bytes;
    BodySource source;
    std::uint64_t size = 0;
};

// `extension`: the local file's, as bytes, with or without its dot; it picks the part's
// content type. Returns the new file's uid ("" when the answer carries none)
// and the version the answer names, if any.
base::Result<CreatedEntry> upload_remote_file(
    const ServiceAccount& account, UploadBody content, const std::string& file_name,
    const std::optional<std::string>& extension, const std::optional<std::string>& parent_uid);
base::Result<CreatedEntry> upload_remote_file(
    const SyncContext& context, UploadBody content, const std::string& file_name,
    const std::optional<std::string>& extension, const std::optional<std::string>& parent_uid);

}  // namespace velnor::sync
