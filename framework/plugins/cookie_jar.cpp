#include "framework/plugins/cookie_jar.h"

namespace velnor::fw::plugins {

using platform::curl_lib;

CookieJar::CookieJar() = default;

void CookieJar::attach(CURL* easy) {
    // Made with the first transfer, not with the plugin: libcurl is loaded only then.
    std::call_once(made_, [this] {
        share_.reset(curl_lib().share_init());
        curl_lib().share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CookieJar::lock);
        curl_lib().share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
        curl_lib().share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
        curl_lib().share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    });
    curl_lib().easy_setopt(easy, CURLOPT_SHARE, share_.get());
    // An empty file name turns the cookie engine on without reading a file;
    // no CURLOPT_COOKIEJAR, so nothing is ever written out.
    curl_lib().easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieJar*>(self)->locks_[data].lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieJar*>(self)->locks_[data].unlock();
}

}  // namespace velnor::fw::plugins
