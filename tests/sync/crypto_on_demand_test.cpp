// A process whose libcrypto cannot be loaded: a digest fails with the
// digest's own error, whole or in pieces, and nothing crashes. The name is
// set before `main`, ahead of any load.
#include "platform/crypto_on_demand.h"

#include <gtest/gtest.h>

#include "src/sync/hash.h"

namespace velnor::sync {
namespace {

constexpr const char* kMissing = "libvelnor-absent-crypto.so.3";
const bool kNameSet = (platform::set_crypto_library_for_testing(kMissing), true);

TEST(CryptoOnDemand, AMissingLibraryFailsEveryDigest) {
    ASSERT_TRUE(kNameSet);
    auto loaded = platform::load_crypto();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(std::string("cannot load ") + kMissing)) << loaded.error();
    for (const std::string& bytes : {std::string(), std::string("abc"), std::string(70000, 'v')}) {
        auto whole = sha256_hex(bytes);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error(), "sha256: digest failed");
        Sha256 pieces;
        pieces.update(bytes);
        pieces.update(bytes);
        auto digest = pieces.finish();
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), "sha256: digest failed");
    }
}

}  // namespace
}  // namespace velnor::sync
