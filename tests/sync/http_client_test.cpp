// The client's streamed bodies against the test service on loopback: what a
// sink and a source see, and that nothing they throw escapes libcurl's
// callbacks.
#include "src/sync/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/sync/remote.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

using test_service::Fault;
using test_service::TestService;

// Each test gets a freshly started test service and an account holding its base URL and a token
// for it.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The assert ends the test here, before the account is built, when the service cannot
        // start.
        ASSERT_TRUE(service.start());
        account = {service.base_url(), service.token_for_account()};
    }

    // The download address of a new file holding `content`.
    std::string content_url(const std::string& content) {
        const auto uid = service.add_file("", "f.bin", content);
        HttpClient client;
        auto url = fetch_file_detail(account, client, uid);
        EXPECT_TRUE(url) << url.error();
        // On failure the lookup error is recorded and an empty URL comes back, so the test's own
        // send fails too.
        return url.value_or("");
    }

    HttpRequest upload_request(BodySource source, std::uint64_t size) {
        // The boundary must match the one in the Content-Type header below, or the service cannot
        // split the form.
        MultipartForm form{.boundary = "b0undary"};
        // source_size is the size announced for the part; the source may still yield fewer bytes,
        // which the upload tests rely on.
        form.parts.push_back({.name = "file", .source = std::move(source), .source_size = size,
                              .file_name = "up.bin", .content_type = "application/octet-stream"});
        return {.method = "POST",
                .url = account.api_base + "/api/drive/files",
                .headers = {{"Authorization", bearer_header(account)},
                            {"Content-Type", "multipart/form-data; boundary=b0undary"}},
                .form = std::move(form)};
    }

    TestService service;
    ServiceAccount account;
};

// The i >> 9 term changes the bytes from one 512-byte block to the next. 31 * 512 is a multiple of
// 256, so without it byte 512 would equal byte 0; with it, byte 512 is 1.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 9));
    return bytes;
}

TEST_F(HttpClientTest, SinkTakesTheBodyInPiecesAndTheResponseHoldsNone) {
    // 3 MiB and 11 bytes, so the body cannot arrive as a single piece and ends at an odd size.
    const std::string content = pattern(3 * 1024 * 1024 + 11);
    const auto url = content_url(content);
    std::string received;
    std::size_t pieces = 0;
    HttpClient client;
    auto response = client.send({.url = url, .sink = [&](std::string_view piece) -> std::expected<void, std::string> {
                                     received.append(piece);
                                     ++pieces;
                                     return {};
                                 }});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // With a sink set, the bytes go to the sink only, so the response body stays empty.
    EXPECT_TRUE(response->body.empty());
    EXPECT_TRUE(response->body_complete);
    EXPECT_FALSE(response->local_error);
    EXPECT_TRUE(received == content);
    EXPECT_GT(pieces, 1u);
}

// An error answer's body is kept for the error text, not handed to the
// sink, and only its first 64 KiB: a content request must not grow with it.
TEST_F(HttpClientTest, ErrorAnswerBodyStaysOutOfTheSinkAndIsBounded) {
    // `{"error":"nope"}` is 16 bytes long, so it is kept whole, while the 4 MiB body is cut to its
    // first 64 KiB.
    const struct {
        const char* name;
        std::string body;
        std::size_t kept;
    } cases[] = {
        {"short", R"({"error":"nope"})", 16},
        {"four MiB", std::string(4 * 1024 * 1024, 'e'), 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.inject(Fault{.method = "GET", .path_prefix = "/gone", .status = 404, .body = c.body});
        bool called = false;
        HttpClient client;
        auto response = client.send({.url = account.api_base + "/gone", .sink = [&](std::string_view) {
                                         called = true;
                                         return std::expected<void, std::string>{};
                                     }});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->body, c.body.substr(0, c.kept));
        EXPECT_FALSE(called);
    }
}

// A sink that fails cuts the transfer with its own text; one that throws cuts
// it like a broken body. Neither the throw nor the rest of the body goes on.
TEST_F(HttpClientTest, FailingOrThrowingSinkCutsTheTransfer) {
    // 8 MiB keeps the transfer running after the first piece, so a sink that is called again would
    // show in the call count.
    const auto url = content_url(pattern(8 * 1024 * 1024));
    const struct {
        const char* name;
        std::function<std::expected<void, std::string>()> verdict;
        // A sink that throws leaves no text of its own: local_error is expected empty, though the
        // response itself still comes back.
        std::optional<std::string> local_error;
    } cases[] = {
        {"error value", [] { return std::unexpected(std::string("write: No space left on device")); },
         "write: No space left on device"},
        {"std::bad_alloc", []() -> std::expected<void, std::string> { throw std::bad_alloc(); }, std::nullopt},
        {"not an exception type", []() -> std::expected<void, std::string> { throw 42; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        HttpClient client;
        auto response = client.send({.url = url, .sink = [&](std::string_view) {
                                         ++calls;
                                         return c.verdict();
                                     }});
        ASSERT_TRUE(response) << response.error();
        EXPECT_FALSE(response->body_complete);
        EXPECT_EQ(response->local_error, c.local_error);
        // One call means the transfer stopped right after the first failing piece.
        EXPECT_EQ(calls, 1u);
    }
}

TEST_F(HttpClientTest, SourceIsSentAsThePartsBytes) {
    const std::string content = pattern(2 * 1024 * 1024 + 5);
    std::size_t offset = 0;
    HttpClient client;
    auto response = client.send(upload_request(
        [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            // n is the smaller of the buffer and what remains of the content, so offset never
            // passes content.size().
            const std::size_t n = std::min(buffer.size(), content.size() - offset);
            std::memcpy(buffer.data(), content.data() + offset, n);
            offset += n;
            return n;
        },
        content.size()));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201) << response->body;
    const auto stored = service.find("", "up.bin");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->content == content);
}

// A source that fails, throws or runs dry before its announced size cuts the
// upload; the service keeps nothing.
TEST_F(HttpClientTest, FailingThrowingOrShortSourceCutsTheUpload) {
    // Every case announces 1000 bytes. A returned error or a short read is reported in the
    // response's local_error, while a throw fails the whole send with text that names the URL.
    const struct {
        const char* name;
        std::function<std::expected<std::size_t, std::string>(std::span<char>)> source;
        bool local;  // the failure is the source's own, not the exchange's
        std::string error;
    } cases[] = {
        {"error value", [](std::span<char>) { return std::unexpected(std::string("read: Input/output error")); }, true,
         "read: Input/output error"},
        {"ends early", [](std::span<char>) { return std::expected<std::size_t, std::string>(0); }, true,
         "read: the content changed while it was sent"},
        {"throws", [](std::span<char>) -> std::expected<std::size_t, std::string> { throw std::runtime_error("boom"); },
         false, "error sending request for url (" + account.api_base + "/api/drive/files)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client;
        auto response = client.send(upload_request(c.source, 1000));
        // local says whether a response is expected at all, or only the send's error.
        if (c.local) {
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->local_error, c.error);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), c.error);
        }
        // In every case, nothing named up.bin may be stored.
        EXPECT_FALSE(service.find("", "up.bin"));
    }
}

}  // namespace
}  // namespace velnor::sync
