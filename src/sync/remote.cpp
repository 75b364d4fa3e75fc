/*
 * Talks to the drive service: it lists a folder, fetches a file's detail for its download address,
 * downloads content, creates a folder and uploads a file as a multipart form. Each request goes
 * through exchange, which turns transport failures, failing local sources or sinks, statuses
 * outside 200 to 299 and cut-off bodies into errors prefixed with that operation's words. The
 * records parsers then read the body. A cache of remote folder uids, keyed by slash-joined name
 * chains and shared under the context's lock, is tied to one api_base and token and trusted for
 * one pull interval. resolve_remote_chain walks a name chain through cache, listing and creation,
 * while 404 answers and failed uploads drop the entries they cast doubt on.
 */
#include "src/sync/remote.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "src/sync/body_text.h"
#include "src/sync/display_path.h"
#include "src/sync/http_status.h"
#include "src/sync/mime.h"
#include "src/sync/url_scheme.h"

namespace velnor::sync {
namespace {

using base::Error;
using base::ErrorKind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed error texts placed after an operation's words; unknown_type is the content type used when
// an upload's extension gives none.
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
// Upload failures before the status check carry no operation name, unlike the others.
constexpr Words upload_words{"http: ", "upload ", "json: "};
constexpr Words content_words{"dl http: ", "dl ", "dl body: "};

// Origin and Referer are derived from api_base: for a base `X` the Referer is `X/dashboard/drive`.
Headers service_headers(const ServiceAccount& account) {
    return {{"Authorization", bearer_header(account)},
            {"Origin", account.api_base},
            {"Referer", account.api_base + "/dashboard/drive"}};
}

Error status_error(const Words& words, const HttpResponse& response) {
    // The body is only decoded into the message when it arrived whole; otherwise the message ends
    // at ": ".
    std::string body = response.body_complete ? decode_body_text(response.body, response.content_type) : "";
    return Error::http(response.status, std::string(words.status) + status_text(response.status) + ": " + body);
}

// An answer that does not read as the request's record.
std::unexpected<Error> bad_data(std::string_view words, std::string_view cause) {
    return std::unexpected(Error(ErrorKind::bad_data, std::string(words) + std::string(cause)));
}

// Sends, then keeps only an answer from 200 to 299 whose body arrived whole.
base::Result<std::string> exchange(HttpClient& client, HttpRequest request, const Words& words) {
    auto response = client.send(std::move(request));
    // A transport failure keeps its own error, prefixed with the operation's send word, such as
    // "list http: ".
    if (!response) return std::unexpected(std::move(response.error()).prefixed(words.send));
    // The caller's own source or sink failed: its text says what.
    if (response->local_error) return std::unexpected(std::move(*response->local_error));
    if (response->status < 200 || response->status > 299) return std::unexpected(status_error(words, *response));
    // A cut-off body counts as bad data even when the status was 2xx.
    if (!response->body_complete) return bad_data(words.json, body_error);
    return std::move(response->body);
}

// Only a body that is no JSON fails. A missing or non-string uid comes back as "", and callers
// must check for that.
base::Result<std::string> read_uid(const std::string& body, const Words& words) {
    auto uid = parse_created_uid(body);
    if (!uid) return bad_data(words.json, decode_error);
    return std::move(*uid);
}

// A detail address carries the uid as it stands. A uid that would make it name
// something else (another path, a query, a fragment, an escape the service
// decodes, a dot segment, a control byte that cuts or breaks the address)
// cannot be asked for.
bool is_plain_segment(std::string_view uid) {
    // Empty and dot segments would change which path the address names.
    if (uid.empty() || uid == "." || uid == "..") return false;
    return std::ranges::none_of(uid, [](unsigned char c) {
        return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%';
    });
}

std::string content_type_for(const std::optional<std::string>& extension) {
    // An extension that display_text would alter gets the generic type instead of a lookup.
    if (!extension || display_text(*extension) != *extension) return unknown_type;
    std::string_view bare = *extension;
    // ".txt" and "txt" look up the same type; an unknown extension falls back to the generic type.
    if (bare.starts_with('.')) bare.remove_prefix(1);
    return mime_type_for_extension(bare).value_or(unknown_type);
}

// Builds four groups of 16 lowercase hex digits joined by '-', 67 characters in all. Each group
// comes from two random_device draws joined into 64 bits.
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
    // api_base and token are copied together under the settings lock, so one request never mixes a
    // base from one setting with a token from another.
    return context.settings->with_lock(
        [](const SyncSettings& settings) { return ServiceAccount{settings.api_base, settings.token}; });
}

std::string bearer_header(const ServiceAccount& account) { return "Bearer " + account.token; }

std::string bearer_header(const SyncContext& context) { return bearer_header(service_account(context)); }

// Keeps the unreserved characters letters, digits, '-', '.', '_' and '~', and writes every other
// byte as %XX in uppercase hex: "a b/" becomes "a%20b%2F". Each byte is encoded on its own, so a
// multi-byte character yields several escapes.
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

base::Result<std::vector<ApiFile>> list_remote_folder(const ServiceAccount& account,
                                                      const std::optional<std::string>& parent_uid) {
    // Without a parent uid the request carries no query and lists the root.
    std::string query = parent_uid ? "?parentId=" + percent_encode(*parent_uid) : "";
    HttpClient client;
    auto body = exchange(client,
                         {.url = account.api_base + "/api/drive/files" + query, .headers = service_headers(account)},
                         list_words);
    auto list = parse_api_list(TRY(std::move(body)));
    // The parser's own message is dropped; the error reads "list json: error decoding response
    // body".
    if (!list) return bad_data(list_words.json, decode_error);
    return std::move(list->files);
}

base::Result<std::string> fetch_file_detail(const ServiceAccount& account, HttpClient& client,
                                            const std::string& uid) {
    // A uid that is not a plain segment is refused before any request is sent. The uid goes into
    // the path unencoded, so this check is what keeps it to one segment.
    if (!is_plain_segment(uid))
        return std::unexpected(Error(ErrorKind::bad_request, std::string(detail_words.send) + builder_error));
    auto body = exchange(client,
                         {.url = account.api_base + "/api/drive/files/" + uid, .headers = service_headers(account)},
                         detail_words);
    auto detail = parse_api_file_detail(TRY(std::move(body)));
    if (!detail) return bad_data(detail_words.json, decode_error);
    // An absent or null downloadUrl fails with the bare text "no downloadUrl".
    if (!detail->downloadUrl) return bad_data("", "no downloadUrl");
    // A content asked for under TLS never comes back in the clear.
    if (is_weaker_than(*detail->downloadUrl, account.api_base))
        return std::unexpected(Error(ErrorKind::refused, std::string(kClearDownload)));
    return std::move(*detail->downloadUrl);
}

base::Result<std::string> download_content(HttpClient& client, const std::string& url) {
    // The content address is fetched without the service's headers.
    return exchange(client, {.url = url}, content_words);
}

base::Result<void> download_content(HttpClient& client, const std::string& url, BodySink sink) {
    // The content goes to the sink, and the string exchange returns is dropped.
    TRY(exchange(client, {.url = url, .sink = std::move(sink)}, content_words));
    return {};
}

base::Result<std::string> create_remote_folder(const ServiceAccount& account, const std::string& name,
                                               const std::optional<std::string>& parent_uid) {
    // ordered_json keeps `name` before `parentId`, and parentId is null when there is no parent.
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
    // The uid may be "" here; resolve_remote_chain refuses that.
    return read_uid(TRY(std::move(body)), mkdir_words);
}

base::Result<CreatedEntry> upload_remote_file(const ServiceAccount& account, UploadBody content,
                                              const std::string& file_name,
                                              const std::optional<std::string>& extension,
                                              const std::optional<std::string>& parent_uid) {
    auto content_type = content_type_for(extension);
    // A type the media check rejects stops the upload before any request, with the error prefixed
    // by "mime: ".
    if (auto checked = check_media_type(content_type); !checked)
        return std::unexpected(std::move(checked.error()).prefixed("mime: "));

    // The same boundary must go into the Content-Type header below so the service can split the
    // parts.
    MultipartForm form{.boundary = random_boundary()};
    form.parts.push_back({.name = "file",
                          .data = std::move(content.bytes),
                          .source = std::move(content.source),
                          .source_size = content.size,
                          .file_name = file_name,
                          .content_type = content_type});
    // With no parent the form carries no parentId part at all.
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
    // Only a body that is no JSON fails; an answer without a string uid passes with uid "", which
    // the context form treats as a failed upload.
    auto entry = parse_created_entry(TRY(std::move(body)));
    if (!entry) return bad_data(upload_words.json, decode_error);
    return std::move(*entry);
}

// ---- the remote folders the push resolves, kept for one pull interval ----

namespace {

using Clock = std::chrono::steady_clock;

// A 404 says that something the engine took for present is gone: a folder
// the cache names may be among it.
void forget_all_on_not_found(const SyncContext& context, const Error& error) {
    // Only an HTTP status error of exactly 404 clears the cache; any other failure leaves it
    // intact.
    if (!error.is(ErrorKind::http_status) || error.status() != 404) return;
    context.remote_folders->with_lock([](RemoteFolderCache& cache) { cache.by_chain.clear(); });
}

// A chain key joins the names from the root: "" and "a" give "a", while "a" and "b" give "a/b".
std::string chain_key(const std::string& parent_key, const std::string& name) {
    return parent_key.empty() ? name : parent_key + "/" + name;
}

// Entries of another account are none of this one's; stale ones go now and then.
void keep_to(RemoteFolderCache& cache, const ServiceAccount& account, Clock::duration lifetime, Clock::time_point now) {
    // A change of base or token drops every entry and binds the cache to the new account.
    if (cache.api_base != account.api_base || cache.token != account.token) {
        cache.by_chain.clear();
        cache.api_base = account.api_base;
        cache.token = account.token;
    }
    // Pruning runs at most once per lifetime; in between, cached_folder still refuses each stale
    // entry on its own.
    if (now - cache.pruned_at < lifetime) return;
    std::erase_if(cache.by_chain, [&](const auto& entry) { return now - entry.second.resolved_at >= lifetime; });
    cache.pruned_at = now;
}

std::optional<std::string> cached_folder(const SyncContext& context, const ServiceAccount& account,
                                         const std::string& key) {
    // An entry resolved at least one pull interval ago is no longer returned: with a 60 s
    // interval, one resolved 61 s ago gives nullopt, and the folder is listed again.
    const auto lifetime = std::chrono::duration_cast<Clock::duration>(context.timings.pull_interval);
    return context.remote_folders->with_lock([&](RemoteFolderCache& cache) -> std::optional<std::string> {
        const auto now = context.clock->now();
        keep_to(cache, account, lifetime, now);
        auto found = cache.by_chain.find(key);
        if (found == cache.by_chain.end() || now - found->second.resolved_at >= lifetime) return std::nullopt;
        return found->second.uid;
    });
}

// Every folder of one listing, the first of each name: its siblings then need no listing of their own.
void remember_listing(const SyncContext& context, const ServiceAccount& account, const std::string& parent_key,
                      const std::vector<ApiFile>& entries) {
    context.remote_folders->with_lock([&](RemoteFolderCache& cache) {
        // If the cache now belongs to another account, this listing's folders are not recorded.
        if (cache.api_base != account.api_base || cache.token != account.token) return;
        const auto now = context.clock->now();
        std::set<std::string_view> seen;
        for (const auto& entry : entries) {
            // The first folder of a name wins, as in find_folder, and it replaces any older cached
            // entry under the same key.
            if (entry.type != "folder" || !seen.insert(entry.name).second) continue;
            cache.by_chain.insert_or_assign(chain_key(parent_key, entry.name), RemoteFolderCache::Entry{entry.uid, now});
        }
    });
}

void remember_folder(const SyncContext& context, const ServiceAccount& account, const std::string& key,
                     const std::string& uid) {
    context.remote_folders->with_lock([&](RemoteFolderCache& cache) {
        // Same account check as in remember_listing, so an answer for one account never lands in
        // another's cache.
        if (cache.api_base != account.api_base || cache.token != account.token) return;
        cache.by_chain.insert_or_assign(key, RemoteFolderCache::Entry{uid, context.clock->now()});
    });
}

// An upload into a folder that failed casts doubt on that folder and on all below it.
void forget_folder(const SyncContext& context, const std::string& uid) {
    context.remote_folders->with_lock([&](RemoteFolderCache& cache) {
        std::vector<std::string> doubtful;
        // Every key that resolved to the uid is doubtful, since one uid may be cached under
        // several chains.
        for (const auto& [key, entry] : cache.by_chain) {
            if (entry.uid == uid) doubtful.push_back(key);
        }
        std::erase_if(cache.by_chain, [&](const auto& entry) {
            const std::string& key = entry.first;
            return std::ranges::any_of(doubtful, [&](const std::string& gone) {
                // Removes each doubtful key and every key below it: for "a/b", both "a/b" and
                // "a/b/c" go, while "a/bc" stays.
                return key == gone || (key.size() > gone.size() && key.starts_with(gone) && key[gone.size()] == '/');
            });
        });
    });
}

// The first entry that is exactly a folder of exactly that name.
std::optional<std::string> find_folder(const std::vector<ApiFile>& entries, const std::string& name) {
    for (const auto& entry : entries) {
        // The type must be exactly "folder", the same test as ApiFile::is_folder.
        if (entry.type == "folder" && entry.name == name) return entry.uid;
    }
    return std::nullopt;
}

}  // namespace

// Returns the uid of the last folder of the chain, creating any that are missing; with no usable
// names it returns nullopt, meaning the root. The account is read once, so every step uses the
// same base and token.
base::Result<std::optional<std::string>> resolve_remote_chain(const SyncContext& context,
                                                              const std::vector<std::string>& names) {
    const ServiceAccount account = service_account(context);
    std::optional<std::string> parent;
    std::string key;
    for (const auto& name : names) {
        // Empty and "." names add no level, so "a", "", "b" resolves the same chain as "a", "b".
        if (name.empty() || name == ".") continue;
        const std::string child_key = chain_key(key, name);
        // A fresh cache hit sends no request for this level.
        if (auto known = cached_folder(context, account, child_key)) {
            parent = std::move(*known);
            key = child_key;
            continue;
        }
        // A folder not known, or no longer trusted, is looked for anew: one
        // made meanwhile elsewhere is then taken, not made twice.
        auto listing = list_remote_folder(account, parent);
        if (!listing) {
            forget_all_on_not_found(context, listing.error());
            return std::unexpected(std::move(listing.error()));
        }
        // The listing is recorded even when the wanted name is absent, so its sibling folders gain
        // cache entries.
        remember_listing(context, account, key, *listing);
        if (auto found = find_folder(*listing, name)) {
            parent = std::move(*found);
            key = child_key;
            continue;
        }
        // Only when the parent's listing has no such folder is a new one made under it.
        auto created = create_remote_folder(account, name, parent);
        if (!created) {
            forget_all_on_not_found(context, created.error());
            return std::unexpected(std::move(created.error()));
        }
        // Without a uid there is no folder to upload into: the root would take the file.
        if (created->empty()) return bad_data("mkdir: ", "no uid");
        // The new folder is cached under its chain key so later chains through it skip the
        // listing.
        remember_folder(context, account, child_key, *created);
        parent = std::move(*created);
        key = child_key;
    }
    return parent;
}

// The task-side forms: one copy of the settings per request.

base::Result<std::vector<ApiFile>> list_remote_folder(const SyncContext& context,
                                                      const std::optional<std::string>& parent_uid) {
    auto listing = list_remote_folder(service_account(context), parent_uid);
    // A 404 here clears the whole folder cache, as in resolve_remote_chain.
    if (!listing) forget_all_on_not_found(context, listing.error());
    return listing;
}

base::Result<std::string> fetch_file_detail(const SyncContext& context, HttpClient& client,
                                            const std::string& uid) {
    // Unlike the other context forms, this one leaves the folder cache untouched on failure.
    return fetch_file_detail(service_account(context), client, uid);
}

base::Result<std::string> create_remote_folder(const SyncContext& context, const std::string& name,
                                               const std::optional<std::string>& parent_uid) {
    auto created = create_remote_folder(service_account(context), name, parent_uid);
    // On failure the 404 rule applies; a success, even one with an empty uid, is returned as it
    // stands.
    if (!created) forget_all_on_not_found(context, created.error());
    return created;
}

base::Result<CreatedEntry> upload_remote_file(const SyncContext& context, UploadBody content,
                                              const std::string& file_name,
                                              const std::optional<std::string>& extension,
                                              const std::optional<std::string>& parent_uid) {
    auto uploaded = upload_remote_file(service_account(context), std::move(content), file_name, extension, parent_uid);
    // Kept without a uid is not kept: the folder is as doubtful as after a refusal.
    if (!uploaded || uploaded->uid.empty()) {
        // The parent folder and everything cached below it are dropped, whether the upload failed
        // or came back without a uid.
        if (parent_uid) forget_folder(context, *parent_uid);
        if (!uploaded) forget_all_on_not_found(context, uploaded.error());
    }
    return uploaded;
}

}  // namespace velnor::sync
