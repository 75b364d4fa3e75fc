#include "src/sync/hash.h"

#include "platform/crypto_on_demand.h"

#include <memory>

namespace velnor::sync {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Allocation, or a libcrypto that cannot be loaded, is the only way these
// calls fail; the message says which step.
constexpr std::string_view kDigestFailure = "sha256: digest failed";

// The library's table, or nullptr when it cannot be loaded.
const platform::CryptoApi* crypto() {
    static const platform::CryptoApi* api = platform::load_crypto().value_or(nullptr);
    return api;
}

struct MdFreer {
    void operator()(EVP_MD* md) const { crypto()->md_free(md); }
};

// Fetched once: an implicit fetch at every init costs as much as hashing a
// small file.
const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, MdFreer> md(crypto() ? crypto()->md_fetch(nullptr, "SHA256", nullptr)
                                                               : nullptr);
    return md.get();
}

}  // namespace

void Sha256::Freer::operator()(evp_md_ctx_st* context) const { crypto()->md_ctx_free(context); }

Sha256::Sha256() : context_(crypto() ? crypto()->md_ctx_new() : nullptr) {
    failed_ = !context_ || !sha256_md() || crypto()->digest_init_ex(context_.get(), sha256_md(), nullptr) != 1;
}

void Sha256::update(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    failed_ = crypto()->digest_update(context_.get(), bytes.data(), bytes.size()) != 1;
}

std::expected<std::string, std::string> Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || crypto()->digest_final_ex(context_.get(), digest, &length) != 1) {
        failed_ = true;
        return std::unexpected(std::string(kDigestFailure));
    }
    failed_ = true;
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHexDigits[digest[i] >> 4]);
        hex.push_back(kHexDigits[digest[i] & 0x0f]);
    }
    return hex;
}

std::expected<std::string, std::string> sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace velnor::sync
