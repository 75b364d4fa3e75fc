#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/permissions/authority.h"
#include "manifest/capability.h"
#include "framework/permissions/capability.h"
#include "framework/permissions/catalogue.h"

namespace velnor::fw {
namespace {

constexpr std::string_view origin = "http://127.0.0.1:8787";

// A function-local static, so the manifest is resolved once. value() unwraps the result, so a
// manifest that does not resolve stops the first test that asks for the authority.
const PermissionAuthority& authority() {
    static const PermissionAuthority built = build_permission_authority(manifest::capabilities_json, origin).value();
    return built;
}

TEST(Permissions, MainCapabilityResolvesToTheTableOfGrants) {
    // Counts only the grants of the main capability, keyed by area. std::map keeps the areas
    // sorted, so the comparison below ignores listing order.
    std::map<std::string, int> per_area;
    for (const Grant& grant : authority().grants())
        if (grant.capability == manifest::main_capability_id) ++per_area[grant.area];
    // These counts add up to 146, the main capability's total checked below. The credentials
    // capability's 3 grants bring the whole authority to 149.
    const std::map<std::string, int> expected{
        {"app", 8},     {"event", 4},   {"image", 5},   {"menu", 22},         {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 33},       {"dialog", 3},
        {"fs", 7},      {"http", 5},    {"notification", 16}, {"opener", 3}, {"shell", 1},
        {"store", 14}};
    EXPECT_EQ(per_area, expected);
    EXPECT_EQ(authority().grant_count(manifest::main_capability_id), 146u);
    EXPECT_EQ(authority().grant_count(manifest::credentials_capability_id), 3u);
    EXPECT_EQ(authority().grant_count(), 149u);
}

TEST(Permissions, EveryGrantIsForWindowMainAndLocalPagesOnly) {
    for (const Grant& grant : authority().grants()) {
        EXPECT_EQ(grant.window_pattern.pattern(), "main") << grant.area << "|" << grant.command;
        EXPECT_TRUE(grant.local_only) << grant.area << "|" << grant.command;
        // A grant counts as scoped when its command scope has any allow or deny entry. Only http
        // grants may have one, so a scope appearing in any other area, or missing from http, fails
        // here.
        bool scoped = !grant.command_scope.allow.empty() || !grant.command_scope.deny.empty();
        EXPECT_EQ(scoped, grant.area == "http") << grant.area << "|" << grant.command;
    }
}

TEST(Permissions, HttpCommandsCarryTheServiceOriginScope) {
    for (std::string_view command : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
        auto grant = authority().check("http", command, "main", true);
        ASSERT_TRUE(grant) << grant.error();
        ASSERT_EQ(grant->command_scope.allow.size(), 2u);
        EXPECT_EQ(grant->command_scope.allow[0], Json({{"url", "http://127.0.0.1:8787/api/**"}}));
        EXPECT_EQ(grant->command_scope.allow[1], Json({{"url", "http://127.0.0.1:8787/**"}}));
        EXPECT_TRUE(grant->command_scope.deny.empty());
    }
}

TEST(Permissions, OpenerGetsItsGlobalScopeAndFsAnEmptyOne) {
    // opener's open_path carries a global scope of four URL patterns and one path pattern, in this
    // order. fs read_file has neither allow nor deny entries in its global scope.
    auto opener = authority().check("opener", "open_path", "main", true);
    ASSERT_TRUE(opener) << opener.error();
    std::vector<Json> expected{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                               {{"url", "https://*"}}, {{"path", "/**"}}};
    EXPECT_EQ(opener->global_scope.allow, expected);
    auto fs = authority().check("fs", "read_file", "main", true);
    ASSERT_TRUE(fs) << fs.error();
    EXPECT_TRUE(fs->global_scope.allow.empty());
    EXPECT_TRUE(fs->global_scope.deny.empty());
}

TEST(Permissions, CheckRefusesWithAClearText) {
    struct Case {
        std::string_view area, command, window;
        bool local;
        std::string_view error;  // empty: allowed
    };
    // Refusals are told apart by cause: a remote page, a window other than main, a command no
    // permission grants, and a command or area that does not exist. main2 shows that the window
    // name is matched whole, not as a prefix.
    const Case cases[] = {
        {"http", "fetch", "main", true, ""},
        {"store", "get", "main", true, ""},
        {"credentials", "get", "main", true, ""},
        {"window", "close", "main", true, ""},
        {"window", "is_visible", "main", true, ""},
        {"http", "fetch", "main", false, "plugin:http|fetch not allowed: not granted to a remote page"},
        {"credentials", "set", "main", false, "plugin:credentials|set not allowed: not granted to a remote page"},
        {"http", "fetch", "other", true, "plugin:http|fetch not allowed: not granted to window \"other\""},
        {"http", "fetch", "main2", true, "plugin:http|fetch not allowed: not granted to window \"main2\""},
        {"credentials", "get", "settings", true,
         "plugin:credentials|get not allowed: not granted to window \"settings\""},
        {"shell", "execute", "main", true, "plugin:shell|execute not allowed: no permission grants this command"},
        {"window", "set_title", "main", true, "plugin:window|set_title not allowed: no permission grants this command"},
        {"fs", "write_file", "main", true, "plugin:fs|write_file not allowed: no permission grants this command"},
        {"fs", "nonsense", "main", true, "plugin:fs|nonsense not allowed: no such command"},
        {"nonsense", "fetch", "main", true, "plugin:nonsense|fetch not allowed: no such command"},
    };
    for (const Case& c : cases) {
        auto result = authority().check(c.area, c.command, c.window, c.local);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.area << "|" << c.command << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.area << "|" << c.command;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(Permissions, DefaultSetsHaveThePublishedSizes) {
    // window (28) and opener (2) hold fewer defaults than the main capability grants in those
    // areas (33 and 3).
    const std::map<std::string_view, std::size_t> sizes{
        {"app", 8},  {"event", 4},  {"image", 5}, {"menu", 22}, {"path", 8},  {"resources", 1},
        {"tray", 12}, {"webview", 4}, {"window", 28}, {"dialog", 3}, {"fs", 7}, {"http", 5},
        {"notification", 16}, {"opener", 2}, {"shell", 1}, {"store", 14}, {"credentials", 3}};
    for (const auto& [area, size] : sizes) {
        const AreaCatalogue* catalogue = find_catalogue(area);
        // Stops at the first area the catalogue does not know, since the next line would
        // dereference null.
        ASSERT_NE(catalogue, nullptr) << area;
        EXPECT_EQ(catalogue->default_commands.size(), size) << area;
    }
}

TEST(Permissions, MalformedCapabilitiesDoNotResolve) {
    struct Case {
        std::string document;
        std::string error;
    };
    // Each document must fail with exactly this text. In the second case, the permission
    // allow-run-anything is read as the command run_anything.
    const Case cases[] = {
        {R"([{"identifier": "c", "windows": ["main"], "permissions": ["nope:default"]}])",
         "capability: unknown area in nope:default"},
        {R"([{"identifier": "c", "windows": ["main"], "permissions": ["shell:allow-run-anything"]}])",
         "capability: shell has no command run_anything"},
        {R"([{"identifier": "c", "windows": ["main"], "permissions": ["http:deny-fetch"]}])",
         "capability: unknown permission http:deny-fetch"},
        {R"([{"identifier": "c", "windows": [], "permissions": ["http:default"]}])", "capability c: no window"},
        {R"([{"identifier": "c", "windows": ["main"], "context": "web", "permissions": []}])",
         "capability c: unknown context web"},
        {R"({"identifier": "c"})", "capability: the document must be a list of capabilities"},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_capabilities(c.document, origin);
        ASSERT_FALSE(resolved) << c.document;
        EXPECT_EQ(resolved.error(), c.error);
    }
}

TEST(Permissions, GlobPatterns) {
    struct Case {
        std::string pattern;
        char separator;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"main", '\0', "main", true},       {"main", '\0', "main2", false},   {"main", '\0', "", false},
        {"main-*", '\0', "main-x", true},   {"https://*", '\0', "https://a/b/c", true},
        {"/api/**", '/', "/api/a/b", true},  {"/api/**", '/', "/api", false},  {"/api/*", '/', "/api/a/b", false},
        {"/**", '/', "/", true},             {"/home/*/x", '/', "/home/u/x", true},
        {"/home/?/x", '/', "/home//x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Glob(c.pattern, c.separator).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace velnor::fw
