// The embedded page as the real program serves it: every file of the built
// page byte for byte, with its type, and the script hash of the bundle.
#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "manifest/app_context.h"
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Hashes the bytes with SHA-256 and base64-encodes the 32-byte digest with EVP_EncodeBlock, which
// writes 44 characters plus a terminating NUL, so the 64-byte buffer has room and the result can
// be read as a C string.
std::string sha256_base64(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return reinterpret_cast<char*>(b64);
}

// What the page's own build wrote (web/ builds into dist/). A program that
// embeds anything else, the stand-in page included, fails here.
const fs::path kBuiltPage = fs::path(VELNOR_SOURCE_DIR) / "dist";

// Runs in the page: fetches each entry of PATHS in turn, hashes the received bytes with the Web
// Crypto API and base64-encodes them as sha256_base64 does, then posts status, content type, size
// and hash per path along with each script element's type; PATHS is not declared here but
// prepended when the probe is built.
constexpr const char* kFetchAll = R"js(
(async () => {
  const served = {};
  for (const path of PATHS) {
    const response = await fetch(path);
    const bytes = new Uint8Array(await response.arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    served[path] = { status: response.status, type: response.headers.get('content-type'), size: bytes.length,
                     sha256: btoa(String.fromCharCode(...digest)) };
  }
  post({ served, scripts: [...document.scripts].map((s) => s.type) });
})();
)js";

TEST(ProgramAssets, EveryBuiltFileIsServedAsItIsAndTheScriptHashIsTheBundles) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    fw::AssetTable table = embedded::page_assets();
    ASSERT_TRUE(fs::is_directory(kBuiltPage)) << "no page build in " << kBuiltPage;
    Json paths = Json::array();
    // Each regular file under the build becomes a root-relative URL path with forward slashes,
    // e.g. dist/assets/app.js becomes "/assets/app.js".
    for (const auto& entry : fs::recursive_directory_iterator(kBuiltPage))
        if (entry.is_regular_file()) paths.push_back("/" + fs::relative(entry.path(), kBuiltPage).generic_string());
    const auto table_paths = table.paths();
    std::vector<std::string> embedded_paths(table_paths.begin(), table_paths.end());
    std::vector<std::string> built_paths(paths.begin(), paths.end());
    std::ranges::sort(embedded_paths);
    std::ranges::sort(built_paths);
    // Compared as sorted lists so the order of the table or of directory iteration does not
    // matter; an extra or missing file on either side stops the test before the program is
    // started.
    ASSERT_EQ(embedded_paths, built_paths) << "the program does not embed the page's build";

    // The probe source is the PATHS declaration followed by the fetch script, so the script sees
    // exactly the built file list.
    ProgramRun run({.probe = "const PATHS = " + paths.dump() + ";\n" + kFetchAll});
    auto result = run.probe_with("served");
    ASSERT_TRUE(result) << run.stderr_text();
    const Json& served = (*result)["served"];

    std::string bundle_hash;
    for (const auto& path : paths) {
        const std::string p = path.get<std::string>();
        // Drops the leading slash, because joining an absolute path onto kBuiltPage would replace
        // it instead of descending into it.
        const std::string file = read_text(kBuiltPage / p.substr(1));
        const Json& answer = served[p];
        EXPECT_EQ(answer["status"], 200) << p;
        EXPECT_EQ(answer["size"], file.size()) << p;
        EXPECT_EQ(answer["sha256"], sha256_base64(file)) << p;
        if (p.ends_with(".js")) {
            EXPECT_TRUE(answer["type"].get<std::string>().find("javascript") != std::string::npos) << answer;
            // Kept in the quoted 'sha256-<base64>' form the table's script hash is compared
            // against; with several .js files only the last one visited is kept.
            bundle_hash = "'sha256-" + answer["sha256"].get<std::string>() + "'";
        }
        if (p.ends_with(".html")) EXPECT_EQ(answer["type"], "text/html") << p;
        if (p.ends_with(".svg")) EXPECT_EQ(answer["type"], "image/svg+xml") << p;
        if (p.ends_with(".css")) EXPECT_EQ(answer["type"], "text/css") << p;
    }
    // 53 characters: the 8 of "'sha256-", the 44 base64 characters of a SHA-256 digest and the
    // closing quote.
    EXPECT_EQ(table.script_hash().size(), 53u);
    EXPECT_EQ(table.script_hash(), bundle_hash);
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
