/*
 * Loads the system's libcrypto at run time on the first call to load_crypto and fills a table of
 * digest functions. The result, either the table or an error, is kept for the life of the process,
 * so every later call returns the same one.
 */
#include "platform/crypto_on_demand.h"

#include "platform/loaded_library.h"

namespace velnor::platform {
namespace {

// The soname of the OpenSSL 3 headers this is built against.
std::string& library_name() {
    static std::string name = "libcrypto.so.3";
    return name;
}

struct Loaded {
    CryptoApi api{};
    std::string error;  // empty when the table is complete
};

// Returns early if the library does not open. Otherwise each symbol is resolved with the same
// error string, which load_crypto treats as failure when it is not empty.
Loaded load() {
    Loaded out;
    void* handle = open_library(library_name(), out.error);
    if (!handle) return out;
    CryptoApi& a = out.api;
    std::string& e = out.error;
    resolve(handle, "EVP_MD_fetch", a.md_fetch, e);
    resolve(handle, "EVP_MD_free", a.md_free, e);
    resolve(handle, "EVP_MD_CTX_new", a.md_ctx_new, e);
    resolve(handle, "EVP_MD_CTX_free", a.md_ctx_free, e);
    resolve(handle, "EVP_DigestInit_ex", a.digest_init_ex, e);
    resolve(handle, "EVP_DigestUpdate", a.digest_update, e);
    resolve(handle, "EVP_DigestFinal_ex", a.digest_final_ex, e);
    return out;
}

}  // namespace

std::expected<const CryptoApi*, std::string> load_crypto() {
    static const Loaded once = load();  // thread-safe: a function-local static
    if (!once.error.empty()) return std::unexpected(once.error);
    return &once.api;
}

// Takes effect only before the first load_crypto call, because the loaded result is cached after
// that.
void set_crypto_library_for_testing(std::string name) { library_name() = std::move(name); }

}  // namespace velnor::platform
