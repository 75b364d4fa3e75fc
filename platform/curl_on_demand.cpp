/*
 * Loads libcurl once per process and keeps the outcome, table and error text together, in a
 * function-local static. Both load_curl and curl_lib read that same result: load_curl turns a
 * non-empty error into an unexpected value, while curl_lib returns the table as it stands. A
 * failed load is never retried. The test hook has an effect only when it runs before the first
 * load, because load() reads the name just once.
 */
#include "platform/curl_on_demand.h"

#include "platform/loaded_library.h"

namespace velnor::platform {
namespace {

// The soname the build's headers belong to; never the unversioned
// development link, which a user's machine need not have.
std::string& library_name() {
    // Returned by reference so set_curl_library_for_testing can replace the name before load()
    // reads it.
    static std::string name = "libcurl.so.4";
    return name;
}

struct Loaded {
    CurlApi api{};
    std::string error;  // empty when the table is complete
};

Loaded load() {
    Loaded out;
    // On failure open_library has already written the reason into out.error, and the table stays
    // value-initialised.
    void* handle = open_library(library_name(), out.error);
    if (!handle) return out;
    CurlApi& a = out.api;
    std::string& e = out.error;
    // Uses `&=` rather than `&&`, so every symbol is still attempted after a miss; resolve records
    // only the first missing name because it writes the error only while it is empty.
    bool ok = resolve(handle, "curl_global_init", a.global_init, e);
    ok &= resolve(handle, "curl_easy_init", a.easy_init, e);
    ok &= resolve(handle, "curl_easy_cleanup", a.easy_cleanup, e);
    ok &= resolve(handle, "curl_easy_reset", a.easy_reset, e);
    ok &= resolve(handle, "curl_easy_perform", a.easy_perform, e);
    ok &= resolve(handle, "curl_easy_setopt", a.easy_setopt, e);
    ok &= resolve(handle, "curl_easy_getinfo", a.easy_getinfo, e);
    ok &= resolve(handle, "curl_easy_strerror", a.easy_strerror, e);
    ok &= resolve(handle, "curl_free", a.free, e);
    ok &= resolve(handle, "curl_slist_append", a.slist_append, e);
    ok &= resolve(handle, "curl_slist_free_all", a.slist_free_all, e);
    ok &= resolve(handle, "curl_url", a.url, e);
    ok &= resolve(handle, "curl_url_cleanup", a.url_cleanup, e);
    ok &= resolve(handle, "curl_url_get", a.url_get, e);
    ok &= resolve(handle, "curl_url_set", a.url_set, e);
    ok &= resolve(handle, "curl_mime_init", a.mime_init, e);
    ok &= resolve(handle, "curl_mime_free", a.mime_free, e);
    ok &= resolve(handle, "curl_mime_addpart", a.mime_addpart, e);
    ok &= resolve(handle, "curl_mime_name", a.mime_name, e);
    ok &= resolve(handle, "curl_mime_data", a.mime_data, e);
    ok &= resolve(handle, "curl_mime_data_cb", a.mime_data_cb, e);
    ok &= resolve(handle, "curl_mime_filename", a.mime_filename, e);
    ok &= resolve(handle, "curl_mime_type", a.mime_type, e);
    ok &= resolve(handle, "curl_share_init", a.share_init, e);
    ok &= resolve(handle, "curl_share_cleanup", a.share_cleanup, e);
    ok &= resolve(handle, "curl_share_setopt", a.share_setopt, e);
    // With any symbol missing the table is only partly filled, and curl_global_init is never run.
    if (!ok) return out;
    // easy_strerror is usable here because every symbol resolved. The table stays filled, but the
    // non-empty error makes load_curl report failure.
    if (CURLcode code = a.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        e = std::string("libcurl did not start: ") + a.easy_strerror(code);
    return out;
}

const Loaded& loaded() {
    static const Loaded once = load();  // thread-safe: a function-local static
    return once;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl() {
    const Loaded& l = loaded();
    // An empty error means every entry was resolved and curl_global_init returned CURLE_OK.
    if (!l.error.empty()) return std::unexpected(l.error);
    return &l.api;
}

const CurlApi& curl_lib() { return loaded().api; }

// Has no effect once loaded() has run, since the name is read only on the first load.
void set_curl_library_for_testing(std::string name) { library_name() = std::move(name); }

}  // namespace velnor::platform
