/*
 * Gives each libcurl handle type a unique_ptr alias whose deleter calls libcurl's matching release
 * function, so a handle is freed exactly once when its owner goes out of scope.
 * ensure_curl_initialized must run before the first handle is made.
 */
#pragma once
// One owner for every libcurl handle the HTTP plugin uses.
#include <memory>

#include <curl/curl.h>

namespace velnor::fw::plugins {

struct CurlEasyDelete { void operator()(CURL* h) const { curl_easy_cleanup(h); } };
struct CurlShareDelete { void operator()(CURLSH* h) const { curl_share_cleanup(h); } };
struct CurlMimeDelete { void operator()(curl_mime* h) const { curl_mime_free(h); } };
struct CurlSlistDelete { void operator()(curl_slist* h) const { curl_slist_free_all(h); } };
struct CurlUrlDelete { void operator()(CURLU* h) const { curl_url_cleanup(h); } };
// For strings libcurl allocates itself, which go back through curl_free rather than free.
struct CurlTextDelete { void operator()(char* p) const { curl_free(p); } };

using CurlEasy = std::unique_ptr<CURL, CurlEasyDelete>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDelete>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDelete>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDelete>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDelete>;
using CurlText = std::unique_ptr<char, CurlTextDelete>;

// curl_global_init, once per process, before the first handle.
void ensure_curl_initialized();

}  // namespace velnor::fw::plugins
