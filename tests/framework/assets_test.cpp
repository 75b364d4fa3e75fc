// The asset table: brotli streams in, served bytes out.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/window/assets.h"

namespace velnor::fw {
namespace {

std::vector<unsigned char> compress(const std::string& data) {
    // Sized by the encoder's worst-case bound plus slack, so the output of any input fits. `size`
    // goes in as the capacity and comes back as the bytes written, which the resize below keeps.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, out.data());
    out.resize(size);
    return out;
}

TEST(AssetTable, ServesEachPathDecompressedAndRefusesWhatItLacks) {
    // Larger than one decoder chunk, so the stream is read in several rounds.
    std::string big;
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
    const std::string empty;
    auto big_z = compress(big);
    auto empty_z = compress(empty);
    // Half of a valid stream stops mid-stream, so the table must report an error for it rather
    // than return the part it could decode.
    auto truncated = big_z;
    truncated.resize(truncated.size() / 2);

    // Each path maps to a view over compressed bytes owned by the vectors above, which outlive
    // every lookup in this test.
    AssetTable table({{"/big.js", {big_z.data(), big_z.size()}},
                      {"/empty.txt", {empty_z.data(), empty_z.size()}},
                      {"/cut.js", {truncated.data(), truncated.size()}}},
                     "'sha256-x'");

    EXPECT_EQ(table.get("/big.js"), big);
    EXPECT_EQ(table.get("/empty.txt"), empty);
    // Paths match exactly: without its leading slash the lookup fails, and the error text carries
    // the path as it was asked.
    EXPECT_EQ(table.get("big.js"), std::unexpected(std::string("asset not found: big.js")));
    EXPECT_EQ(table.get("/missing"), std::unexpected(std::string("asset not found: /missing")));
    auto cut = table.get("/cut.js");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("brotli: ")) << cut.error();
}

TEST(AssetTable, TypesComeFromTheSystemsMimeDatabase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},     {"/assets/index-1.css", "text/css"}, {"/favicon.svg", "image/svg+xml"},
        {"/a.png", "image/png"},          {"/no-extension", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
    // Only the substring is required, so any JavaScript type name the database gives passes.
    EXPECT_NE(mime_type_for("/assets/index-1.js").find("javascript"), std::string::npos);
}

}  // namespace
}  // namespace velnor::fw
