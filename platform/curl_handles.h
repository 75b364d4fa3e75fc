#pragma once
// One owner for every libcurl handle kind. A handle exists
// only once platform::load_curl() has succeeded, so its owner may call the
// loaded library.
#include <memory>

#include "platform/curl_on_demand.h"

namespace velnor::platform {

struct CurlEasyDelete { void operator()(CURL* h) const { curl_lib().easy_cleanup(h); } };
struct CurlShareDelete { void operator()(CURLSH* h) const { curl_lib().share_cleanup(h); } };
struct CurlMimeDelete { void operator()(curl_mime* h) const { curl_lib().mime_free(h); } };
struct CurlSlistDelete { void operator()(curl_slist* h) const { curl_lib().slist_free_all(h); } };
struct CurlUrlDelete { void operator()(CURLU* h) const { curl_lib().url_cleanup(h); } };
struct CurlTextDelete { void operator()(char* p) const { curl_lib().free(p); } };

using CurlEasy = std::unique_ptr<CURL, CurlEasyDelete>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDelete>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDelete>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDelete>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDelete>;
using CurlText = std::unique_ptr<char, CurlTextDelete>;

}  // namespace velnor::platform
