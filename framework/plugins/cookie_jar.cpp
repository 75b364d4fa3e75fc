#include "framework/plugins/cookie_jar.h"

namespace velnor::fw::plugins {

CookieJar::CookieJar() {
    ensure_curl_initialized();
    share_.reset(curl_share_init());
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

void CookieJar::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    // An empty file name turns the cookie engine on without reading a file;
    // no CURLOPT_COOKIEJAR, so nothing is ever written out.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieJar*>(self)->locks_[data].lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieJar*>(self)->locks_[data].unlock();
}

}  // namespace velnor::fw::plugins
