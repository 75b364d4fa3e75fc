#pragma once
// The cookies of the page's requests, kept in memory for the life of the
// program and never written to disk: one curl share handle whose cookie data
// every transfer uses, under a lock of its own per kind of shared data.
#include <array>
#include <mutex>

#include "platform/curl_handles.h"

namespace velnor::fw::plugins {

using platform::CurlShare;

class CookieJar {
public:
    CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Makes `easy` read and store cookies here (and only here); libcurl is loaded.
    void attach(CURL* easy);

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::once_flag made_;
    CurlShare share_;
};

}  // namespace velnor::fw::plugins
