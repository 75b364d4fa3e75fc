// The application context built from the compiled-in manifest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "manifest/app_context.h"

namespace velnor::manifest {
namespace {

// Checks the configuration parsed from the embedded manifest field by field, then the package
// information and the default window icon.
TEST(Manifest, IdentityWindowIconsAndPackage) {
    fw::AppContext context = build_app_context(embedded::page_assets());
    const fw::Config& config = context.config;
    EXPECT_EQ(config.product_name, "Velnor Drive");
    EXPECT_EQ(config.version, "0.2.2");
    EXPECT_EQ(config.identifier, "com.velnor.drive");
    // No content security policy is set in the configuration.
    EXPECT_FALSE(config.security.csp);
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
    // Each bundled icon path must name a real file relative to the source directory the build
    // passes in.
    for (const auto& icon : config.bundle_icons)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(VELNOR_SOURCE_DIR) / icon)) << icon;

    ASSERT_EQ(config.windows.size(), 1u);
    const fw::WindowConfig& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Velnor Drive");
    EXPECT_FALSE(main.zoom_hotkeys_enabled);
    EXPECT_EQ(main.width, 1100);
    EXPECT_EQ(main.height, 720);
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 540);
    // The window has a minimum size but no maximum width.
    EXPECT_FALSE(main.max_width);
    EXPECT_FALSE(main.drag_drop_enabled);

    EXPECT_EQ(context.package_info.name, "Velnor Drive");
    // The parsed version must match the version string above, as major, minor and patch numbers.
    EXPECT_EQ(context.package_info.version, (fw::SemVer{0, 2, 2}));
    EXPECT_EQ(context.package_info.authors, "Velnor");
    EXPECT_EQ(context.package_info.description, "Client desktop Velnor Drive");
    EXPECT_EQ(context.package_info.package_name, "velnor-drive-desktop");

    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 by 32 pixels at four RGBA bytes each is 32 × 32 × 4 = 4096 bytes.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(Manifest, ScriptHashIsTheBundlesAndTheDocumentLoadsIt) {
    fw::AssetTable assets = embedded::page_assets();
    auto html = assets.get("/index.html");
    ASSERT_TRUE(html) << html.error();
    std::string bundle;
    // The bundle is whichever .js asset is named in the document's text; if several are, the last
    // one listed wins.
    for (auto path : assets.paths())
        if (path.ends_with(".js") && html->find(std::string(path)) != std::string::npos) bundle = path;
    ASSERT_FALSE(bundle.empty()) << *html;

    auto bytes = assets.get(bundle);
    ASSERT_TRUE(bytes);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
    unsigned char b64[64] = {};
    // EVP_EncodeBlock writes padded base64 and a terminating zero; 32 digest bytes give 44
    // characters, well inside the 64-byte buffer.
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    EXPECT_EQ(assets.script_hash(), "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    // The quotes and the sha256- prefix add 9 characters to the 44 of the base64 digest: 9 + 44 =
    // 53.
    EXPECT_EQ(assets.script_hash().size(), 53u);
}

// One character above Latin-1 anywhere in a script makes the web view decode
// and keep the whole source as UTF-16, twice the bundle's size, for as long
// as the page lives: the page's own texts arrive as escapes.
TEST(Manifest, TheEmbeddedScriptsAreAscii) {
    fw::AssetTable assets = embedded::page_assets();
    size_t scripts = 0;
    for (auto path : assets.paths()) {
        if (!path.ends_with(".js")) continue;
        ++scripts;
        auto bytes = assets.get(path);
        ASSERT_TRUE(bytes) << bytes.error();
        // Bytes are compared as unsigned so that anything from 0x80 up is caught even where plain
        // char is signed.
        auto wide = std::ranges::find_if(*bytes, [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
        EXPECT_EQ(wide, bytes->end()) << path << " holds a byte above ASCII at offset " << (wide - bytes->begin());
    }
    // Guards against passing when no script is found at all.
    EXPECT_GT(scripts, 0u);
}

}  // namespace
}  // namespace velnor::manifest
