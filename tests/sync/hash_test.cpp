/*
 * Checks sha256_hex against three fixed digests, one of them for binary input with a zero byte
 * inside, and checks that a Sha256 fed in uneven pieces finishes to the same lower-case hex as the
 * one-shot call.
 */
#include "src/sync/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::sync {
namespace {

TEST(Sha256, KnownDigestsInLowerCaseHex) {
    const struct {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        auto digest = sha256_hex(c.content);
        // The assert ends this test before a missing digest is dereferenced on the next line.
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, c.digest);
    }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string content;
    // Since 7 is odd, i * 7 taken as a byte runs through all 256 values before repeating.
    for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
    Sha256 pieces;
    // 4093 does not divide 200000: 48 full pieces and a last one of 3536 bytes, which substr cuts
    // short at the end.
    for (std::size_t at = 0; at < content.size(); at += 4093) pieces.update(std::string_view(content).substr(at, 4093));
    EXPECT_EQ(pieces.finish(), sha256_hex(content));
}

}  // namespace
}  // namespace velnor::sync
