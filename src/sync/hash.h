#pragma once
// SHA-256 through OpenSSL's EVP interface (libcrypto loaded on first use), written as 64 lower-case
// hexadecimal digits. `Sha256` takes the content in pieces; `sha256_hex` is
// the one-shot form over a buffer held in memory.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velnor::sync {

class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest of everything given so far; the object is spent afterwards.
    std::expected<std::string, std::string> finish();

private:
    struct Freer {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Freer> context_;
    bool failed_ = false;
};

std::expected<std::string, std::string> sha256_hex(std::string_view bytes);

}  // namespace velnor::sync
