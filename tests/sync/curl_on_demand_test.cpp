// A process whose libcurl cannot be loaded: every request of the engine fails
// as one that could not be sent, the service sees nothing, and nothing
// crashes. The name is set before `main`, ahead of any load.
#include "platform/curl_on_demand.h"

#include <gtest/gtest.h>

#include <string>

#include "src/sync/http_client.h"
#include "src/sync/remote.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

// The comma expression sets the library name during static initialization, before any test calls
// load_curl, and yields true so the test can refer to it.
constexpr const char* kMissing = "libvelnor-absent-curl.so.4";
const bool kNameSet = (platform::set_curl_library_for_testing(kMissing), true);

TEST(CurlOnDemand, AMissingLibraryIsAnErrorEveryTime) {
    ASSERT_TRUE(kNameSet);
    // Loading a second time must fail in the same way as the first.
    for (int i = 0; i < 2; ++i) {
        auto loaded = platform::load_curl();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with(std::string("cannot load ") + kMissing)) << loaded.error();
    }
}

TEST(CurlOnDemand, EveryRequestWithoutTheLibraryIsASendError) {
    test_service::TestService service;
    ASSERT_TRUE(service.start());
    const std::string url = service.base_url() + "/api/drive/files";
    struct Case {
        const char* what;
        HttpRequest request;
    };
    // A plain GET, a POST with headers and body, a multipart form, a streaming sink and a
    // malformed URL must all fail in one way, before any byte is sent.
    Case cases[] = {
        {"get", {.url = url}},
        {"post", {.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = "{}"}},
        {"form", {.method = "POST", .url = url, .form = MultipartForm{"b", {{.name = "f", .data = "x"}}}}},
        {"sink", {.url = url, .sink = [](std::string_view) -> std::expected<void, std::string> { return {}; }}},
        {"not a url", {.url = "not a url"}},
    };
    for (auto& c : cases) {
        // The URL is copied before the request is moved into send, because the expected message
        // quotes it.
        const std::string target = c.request.url;
        HttpClient client;
        auto response = client.send(std::move(c.request));
        ASSERT_FALSE(response) << c.what;
        EXPECT_EQ(response.error(), "error sending request for url (" + target + ")") << c.what;
    }
    ServiceAccount account{service.base_url(), service.token_for_account()};
    HttpClient client;
    // The file exists on the service, so only the missing library can make the detail fetch fail,
    // and its error wraps the send error.
    auto detail = fetch_file_detail(account, client, service.add_file("", "f.bin", "x"));
    ASSERT_FALSE(detail);
    EXPECT_NE(detail.error().text().find("error sending request for url (" + service.base_url()), std::string::npos)
        << detail.error();
    // The service logs every request it receives, so an empty log shows that none reached it.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velnor::sync
