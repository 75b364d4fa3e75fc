/*
 * Runs one HTTP exchange on a libcurl easy handle and gathers the reply in memory.
 * perform_transfer sets the URL, timeouts, cookies and User-Agent, then picks a body: a multipart
 * form whose file parts are opened first by open_files and then wired in by form_of, the raw body
 * bytes, or an empty body for POST and PUT. header_lines turns the page's headers into curl's list
 * and blanks the headers curl would add on its own. During the transfer on_header and on_body fill
 * one Collected record, and on_body and on_progress stop the transfer once the shared cancel flag
 * is set.
 */
#include "framework/plugins/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "framework/plugins/file_source.h"

namespace velnor::fw::plugins {

using platform::curl_lib;
using platform::CurlEasy;
using platform::CurlMime;
using platform::CurlSlist;

namespace {

// Compares header names byte by byte, ignoring ASCII case; names of different length never match,
// so "accept" equals "Accept" but not "Accept ".
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// True when the page set this header under any capitalisation; the callers add curl defaults or
// blanks only where it did not.
bool has_header(const HeaderList& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// Shared by on_header and on_body through curl's user pointer; it lives on perform_transfer's
// stack for the whole blocking transfer.
struct Collected {
    const std::atomic<bool>* cancelled;
    HeaderList headers;
    std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    // Returning fewer bytes than were given makes curl abort with a write error; perform_transfer
    // checks the flag first and reports a cancel instead.
    if (collected->cancelled->load()) return 0;
    collected->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a response of its own (a 100 Continue comes first).
    if (line.starts_with("HTTP/")) {
        // Only the headers of the last response are kept: after "HTTP/1.1 100 Continue" and its
        // headers, the final "HTTP/1.1 200 OK" clears the list again.
        collected->headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    // Lines without a name, such as the blank line that ends the block, are skipped but still
    // acknowledged in full, since a shorter count would abort the transfer.
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string name(line.substr(0, colon));
    // Names are lowered for HttpResponse, so "Content-Type:  text/html " becomes ("content-type",
    // "text/html") after the trimming below.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    collected->headers.emplace_back(std::move(name), std::string(value));
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes curl abort, so a cancel takes effect even while no body bytes
    // arrive.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// A header with an empty value goes out as "Name;", curl's form for sending it empty; a bare
// "Name:" is curl's form for removing a header it would add itself.
CurlSlist header_lines(const HttpRequest& request, bool raw_body) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) { list = curl_lib().slist_append(list, line.c_str()); };
    for (const auto& [name, value] : request.headers)
        add(value.empty() ? name + ";" : name + ": " + value);
    // curl's own additions that the page did not ask for are taken back out.
    if (!has_header(request.headers, "Accept")) add("Accept:");
    // Blanking Expect keeps curl from sending "Expect: 100-continue" and waiting for the server
    // before it sends a large body.
    if (!has_header(request.headers, "Expect")) add("Expect:");
    // Only for a raw or empty body, for which curl would add a form-urlencoded type; a multipart
    // form keeps the boundary type that curl sets.
    if (raw_body && !has_header(request.headers, "Content-Type")) add("Content-Type:");
    return CurlSlist(list);
}

using FileSources = std::vector<std::unique_ptr<FileSource>>;

// Every file part is opened before anything is sent, so a file that cannot be
// read fails the request instead of sending a part without it.
std::expected<FileSources, std::string> open_files(const std::vector<FormPart>& parts) {
    FileSources sources;
    for (const FormPart& part : parts) {
        if (!part.file) continue;
        auto source = FileSource::open(*part.file);
        if (!source) return std::unexpected(source.error());
        sources.push_back(std::move(*source));
    }
    return sources;
}

// Expects files to hold one source per part with a file, in the order of parts, as open_files
// builds them; the iterator moves on only at file parts.
CurlMime form_of(CURL* easy, const std::vector<FormPart>& parts, FileSources& files) {
    CurlMime mime(curl_lib().mime_init(easy));
    auto file = files.begin();
    for (const FormPart& part : parts) {
        curl_mimepart* field = curl_lib().mime_addpart(mime.get());
        curl_lib().mime_name(field, part.name.c_str());
        if (part.file) (*file++)->attach(field);
        else curl_lib().mime_data(field, part.data.data(), part.data.size());
        if (part.filename) curl_lib().mime_filename(field, part.filename->c_str());
        if (part.type) curl_lib().mime_type(field, part.type->c_str());
    }
    return mime;
}

}  // namespace

// Every failure gives an error string that names the URL, except a cancel, which gives "request
// cancelled".
std::expected<HttpResponse, std::string> perform_transfer(const HttpRequest& request, CookieJar& cookies,
                                                          const std::string& user_agent,
                                                          const std::atomic<bool>& cancelled) {
    CurlEasy easy(curl_lib().easy_init());
    if (!easy) return std::unexpected("error sending request: cannot create a transfer");
    CURL* h = easy.get();
    // curl writes a readable message here when the transfer fails; zeroing it lets an empty first
    // byte mean that no message was written.
    char error[CURL_ERROR_SIZE] = {};
    Collected collected{&cancelled, {}, {}};

    curl_lib().easy_setopt(h, CURLOPT_CURLU, request.url.handle.get());
    curl_lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_lib().easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    curl_lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The stall time is rounded up to whole seconds, at least one: 1500 ms gives (1500 + 999) /
    // 1000 = 2 s below 1 byte per second before curl gives up, and 0 ms still gives 1 s.
    curl_lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((request.timeouts.stall.count() + 999) / 1000)));
    cookies.attach(h);
    // A User-Agent the page set itself goes out through the header list instead.
    if (!has_header(request.headers, "User-Agent")) curl_lib().easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());

    FileSources files;  // declared before the mime, which reads from them
    CurlMime mime;
    bool sends_body = request.body || request.form;
    if (request.form) {
        auto opened = open_files(*request.form);
        if (!opened)
            return std::unexpected(fmt::format("error sending request for url ({}): {}", request.url.text, opened.error()));
        files = std::move(*opened);
        mime = form_of(h, *request.form, files);
        curl_lib().easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.body) {
        curl_lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        curl_lib().easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT") {
        // An empty body still says so: "Content-Length: 0".
        curl_lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_lib().easy_setopt(h, CURLOPT_POSTFIELDS, "");
        sends_body = true;
    }
    if (request.method == "HEAD") {
        curl_lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != (sends_body ? "POST" : "GET")) {
        curl_lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CurlSlist headers = header_lines(request, sends_body && !request.form);
    curl_lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_lib().easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    curl_lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_lib().easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // The const_cast exists only because curl's user pointer is non-const; on_progress only loads
    // the flag.
    curl_lib().easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));

    CURLcode code = curl_lib().easy_perform(h);
    // Checked before the curl code, so an abort caused by the callbacks is reported as a cancel
    // and not as curl's callback error.
    if (cancelled.load()) return std::unexpected("request cancelled");
    // A file that failed while being read is reported with its own message, ahead of curl's code.
    for (const auto& file : files)
        if (file->failure())
            return std::unexpected(fmt::format("error sending request for url ({}): {}", request.url.text, *file->failure()));
    if (code != CURLE_OK)
        return std::unexpected(fmt::format("error sending request for url ({}): {}", request.url.text,
                                           error[0] ? error : curl_lib().easy_strerror(code)));
    HttpResponse response;
    curl_lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_lib().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // Falls back to the request's own text when curl reports no effective URL.
    response.url = effective ? effective : request.url.text;
    response.headers = std::move(collected.headers);
    response.body = std::move(collected.body);
    return response;
}

}  // namespace velnor::fw::plugins
