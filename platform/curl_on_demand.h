#pragma once
// libcurl enters the process only when the first HTTP request needs it. With
// its TLS, LDAP, SSH and HTTP/2 stack it costs tens of milliseconds before
// `main` and megabytes of memory, and the first screen sends no request.
//
// Only the header's types and constants are used at build time; every call
// goes through the table below, resolved from the library's own handle (it is
// loaded RTLD_LOCAL, so nothing it exports can shadow or be shadowed by ours).
#include <curl/curl.h>

#include <expected>
#include <string>

namespace velnor::platform {

// The libcurl functions this program calls, with their exact C types (the
// variadic setopt/getinfo are called as themselves: no forwarding shim).
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_free) mime_free;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_data) mime_data;
    decltype(&::curl_mime_data_cb) mime_data_cb;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_share_setopt) share_setopt;
};

// Loads libcurl, resolves the table and runs curl_global_init: once per
// process, safe from any thread; every later call returns the first outcome.
// The error says why the library could not be had; it never aborts.
std::expected<const CurlApi*, std::string> load_curl();

// The table, for code that holds a handle (so the load has succeeded).
const CurlApi& curl_lib();

// Tests only, before the first load_curl(): the library name to load.
void set_curl_library_for_testing(std::string name);

}  // namespace velnor::platform
