// The push's remote folders, resolved against the test service on loopback:
// each level listed once for a pull interval, and forgotten when the service
// says a folder is gone or an upload into it fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/sync/remote.h"
#include "tests/support/sync/service_fixture.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

using test_service::Fault;
using test_support::ServiceStateTest;
using Names = std::vector<std::string>;
using Requests = std::vector<std::string>;
using Resolved = std::pair<std::string, Requests>;

class RemoteFoldersTest : public ServiceStateTest {
protected:
    explicit RemoteFoldersTest(Timings timings = {}) : ServiceStateTest("velnor-remote-folders", timings) {}

    void SetUp() override {
        ServiceStateTest::SetUp();
        if (HasFatalFailure()) return;
        service_.add_folder("", "A", "fA");
        service_.add_folder("fA", "B", "fB");
        service_.add_folder("", "D", "fD");
    }

    // The uid the chain resolved to ("<root>" for none), and the requests it took.
    Resolved resolve(const Names& names) {
        service_.clear_requests();
        auto resolved = resolve_remote_chain(*context_, names);
        std::vector<std::string> lines;
        for (const auto& request : service_.requests())
            lines.push_back(request.method + " " + request.target + (request.method == "POST" ? " " + request.body : ""));
        if (!resolved) return {"error: " + resolved.error().text(), lines};
        return {resolved->value_or("<root>"), lines};
    }
};

TEST_F(RemoteFoldersTest, EachLevelIsListedOnceAndTrustedAfter) {
    EXPECT_EQ(resolve({"A", "B"}), Resolved("fB", Requests{"GET /api/drive/files", "GET /api/drive/files?parentId=fA"}));
    EXPECT_EQ(resolve({"A", "B"}), Resolved("fB", Requests{}));
    EXPECT_EQ(resolve({"A"}), Resolved("fA", Requests{}));
    // The root's listing taught every folder in it.
    EXPECT_EQ(resolve({"D"}), Resolved("fD", Requests{}));
    EXPECT_EQ(resolve({}), Resolved("<root>", Requests{}));

    // A folder not known is looked for again before it is made: one made
    // meanwhile elsewhere is taken, not made twice.
    service_.add_folder("", "E", "fE");
    EXPECT_EQ(resolve({"E"}), Resolved("fE", Requests{"GET /api/drive/files"}));
    auto [made, requests] = resolve({"A", "C"});
    EXPECT_EQ(requests, (Requests{"GET /api/drive/files?parentId=fA", R"(POST /api/drive/files {"name":"C","parentId":"fA"})"}));
    EXPECT_EQ(resolve({"A", "C"}), Resolved(made, Requests{}));
}

TEST_F(RemoteFoldersTest, AFailedUploadForgetsItsFolderAndThoseBelow) {
    ASSERT_EQ(resolve({"A", "B"}).first, "fB");
    service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 500, .body = "{}"});
    ASSERT_FALSE(upload_remote_file(*context_, UploadBody("x"), "x.txt", std::string("txt"), std::string("fA")));

    EXPECT_EQ(resolve({"A", "B"}), Resolved("fB", Requests{"GET /api/drive/files", "GET /api/drive/files?parentId=fA"}));
    EXPECT_EQ(resolve({"D"}), Resolved("fD", Requests{}));

    // An answer that keeps nothing is a failure all the same.
    service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 200, .body = "{}"});
    ASSERT_TRUE(upload_remote_file(*context_, UploadBody("x"), "x.txt", std::string("txt"), std::string("fB")));
    EXPECT_EQ(resolve({"A", "B"}), Resolved("fB", Requests{"GET /api/drive/files?parentId=fA"}));
}

TEST_F(RemoteFoldersTest, ANotFoundAnswerForgetsEveryFolder) {
    ASSERT_EQ(resolve({"A", "B"}).first, "fB");
    ASSERT_EQ(resolve({"D"}).first, "fD");
    ASSERT_TRUE(service_.remove("fB"));
    // The pull's own listing of the removed folder says so.
    auto listing = list_remote_folder(*context_, std::string("fB"));
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().text().starts_with("list 404 Not Found: ")) << listing.error();

    EXPECT_EQ(resolve({"D"}), Resolved("fD", Requests{"GET /api/drive/files"}));
    auto [made, requests] = resolve({"A", "B"});
    EXPECT_NE(made, "fB");
    EXPECT_EQ(requests, (Requests{"GET /api/drive/files?parentId=fA", R"(POST /api/drive/files {"name":"B","parentId":"fA"})"}));
}

TEST_F(RemoteFoldersTest, AnotherAccountKnowsNoneOfTheFolders) {
    ASSERT_EQ(resolve({"A"}).first, "fA");
    auto settings = state_->settings->copy();
    settings.token = service_.token_for_account() + "-other";
    state_->settings->store(settings);
    // The service refuses the unknown token: nothing was taken from the cache.
    auto [answer, requests] = resolve({"A"});
    EXPECT_TRUE(answer.starts_with("error: list 401")) << answer;
    EXPECT_EQ(requests, Requests{"GET /api/drive/files"});
}

// With no time between passes, every push resolves its folders anew.
class RemoteFoldersEveryPassTest : public RemoteFoldersTest {
protected:
    RemoteFoldersEveryPassTest() : RemoteFoldersTest(Timings{.pull_interval = std::chrono::milliseconds(0)}) {}
};

TEST_F(RemoteFoldersEveryPassTest, AnEntryLastsOnePullInterval) {
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(resolve({"A", "B"}),
                  Resolved("fB", Requests{"GET /api/drive/files", "GET /api/drive/files?parentId=fA"}));
    }
}

}  // namespace
}  // namespace velnor::sync
