// The page's requests in a process whose libcurl cannot be loaded: the fetch
// fails with the send error and its reason, and the plugin stays usable.
#include "platform/curl_on_demand.h"

#include <gtest/gtest.h>

#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;

constexpr const char* kMissing = "libvelnor-absent-curl.so.4";
const bool kNameSet = (platform::set_curl_library_for_testing(kMissing), true);

TEST(CurlOnDemand, APageRequestWithoutTheLibraryIsASendError) {
    ASSERT_TRUE(kNameSet);
    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_http_plugin();
    plugin->setup(host);
    const std::string origin = "http://127.0.0.1:9";
    const Scope scope{{Json{{"url", origin + "/**"}}}, {}};
    for (int i = 0; i < 2; ++i) {
        auto rid = call(*plugin, host, request("fetch", {{"url", origin + "/api/x"}, {"method", "POST"}, {"body", "x"}}, scope));
        ASSERT_FALSE(rid);
        EXPECT_EQ(rid.error(), "error sending request for url (" + origin + "/api/x): cannot load " + kMissing + ": " +
                                   kMissing + ": cannot open shared object file: No such file or directory")
            << rid.error();
    }
}

}  // namespace
}  // namespace velnor::fw
