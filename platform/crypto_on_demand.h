#pragma once
// OpenSSL's libcrypto enters the process only when the first digest is made:
// the first screen makes none, and loading it costs time before `main` and
// memory. (libcurl, once loaded, brings the same library; it is then shared.)
#include <openssl/evp.h>

#include <expected>
#include <string>

namespace velnor::platform {

// The libcrypto functions the digest calls, with their exact C types.
struct CryptoApi {
    decltype(&::EVP_MD_fetch) md_fetch;
    decltype(&::EVP_MD_free) md_free;
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_DigestInit_ex) digest_init_ex;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final_ex;
};

// Loads libcrypto and resolves the table: once per process, safe from any
// thread; every later call returns the first outcome. Never aborts.
std::expected<const CryptoApi*, std::string> load_crypto();

// Tests only, before the first load_crypto(): the library name to load.
void set_crypto_library_for_testing(std::string name);

}  // namespace velnor::platform
