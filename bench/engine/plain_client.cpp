/*
 * Sends each baseline request through a fresh libcurl easy handle that lives only for that one
 * call. get, post_json and post_file each build the handle and a header list with service_headers,
 * then add their own body. They hand both to perform, which sets the URL, headers and write
 * callback and runs the transfer. The CurlFree aliases free the handle, header list and form when
 * the method returns, so no request shares state with another. A transport error leaves status at
 * 0, with whatever body bytes had already arrived.
 */
#include "bench/engine/plain_client.h"

#include <curl/curl.h>

#include <memory>

namespace velnor::bench {

namespace {

// One deleter with an overload for each libcurl type, so every unique_ptr alias frees its pointer
// with the matching cleanup call.
struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Headers = std::unique_ptr<curl_slist, CurlFree>;
using Mime = std::unique_ptr<curl_mime, CurlFree>;

// Write callback: appends each chunk to the std::string given as WRITEDATA and reports all size *
// count bytes as taken, since a smaller return makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

Headers service_headers(const std::string& api_base, const std::string& token, bool json) {
    Headers headers;
    // An empty "Expect:" header stops libcurl from adding its default Expect header to uploads, so
    // no request waits for a 100-continue answer.
    for (const std::string& line : {"Authorization: Bearer " + token, "Origin: " + api_base,
                                    "Referer: " + api_base + "/dashboard/drive", std::string("Accept: */*"),
                                    std::string("Expect:")}) {
        // curl_slist_append returns the list head, so release and reset pass ownership through
        // each append and Headers always holds the current list.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (json) headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    return headers;
}

PlainResponse perform(CURL* curl, const std::string& url, curl_slist* headers) {
    PlainResponse response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL stops libcurl from using signals, which matters in a process that runs other
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    // The status is read only after a transfer succeeds, so a failed transfer reports 0, and
    // callers such as the push baseline treat that as a failure.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace

PlainClient::PlainClient(std::string api_base, std::string token)
    : api_base_(std::move(api_base)), token_(std::move(token)) {}

PlainResponse PlainClient::get(const std::string& target) {
    Easy curl(curl_easy_init());
    const Headers headers = service_headers(api_base_, token_, false);
    return perform(curl.get(), api_base_ + target, headers.get());
}

PlainResponse PlainClient::post_json(const std::string& target, const std::string& body) {
    Easy curl(curl_easy_init());
    const Headers headers = service_headers(api_base_, token_, true);
    // The explicit size stops libcurl from measuring the body with strlen; the body is not copied,
    // but it outlives the transfer because perform runs inside this call.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    return perform(curl.get(), api_base_ + target, headers.get());
}

PlainResponse PlainClient::post_file(const std::string& target, const std::string& file_name,
                                     const std::string& content, const std::optional<std::string>& parent_uid) {
    Easy curl(curl_easy_init());
    const Headers headers = service_headers(api_base_, token_, false);
    // The form is tied to this handle and must stay alive until perform returns; the Mime pointer
    // frees it at the end of the call.
    Mime form(curl_mime_init(curl.get()));
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, file_name.c_str());
    curl_mime_type(file, "application/octet-stream");
    // curl_mime_data copies the bytes into the part.
    curl_mime_data(file, content.data(), content.size());
    // Without a parent the form carries only the file part.
    if (parent_uid) {
        curl_mimepart* parent = curl_mime_addpart(form.get());
        curl_mime_name(parent, "parentId");
        curl_mime_data(parent, parent_uid->data(), parent_uid->size());
    }
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
    return perform(curl.get(), api_base_ + target, headers.get());
}

}  // namespace velnor::bench
