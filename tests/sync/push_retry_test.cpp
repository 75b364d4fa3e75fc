// Which push errors are tried again, and when.
#include "src/sync/push_retry.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each error as the step that fails makes it: the kind decides, not the text.
TEST(IsTransientPushError, TellsFaultsThatPassFromRefusals) {
    using base::Error;
    using base::ErrorKind;
    const auto network = [](const char* text) { return Error(ErrorKind::network, text); };
    const auto data = [](const char* text) { return Error(ErrorKind::bad_data, text); };
    const struct {
        Error error;
        bool transient;
    } cases[] = {
        {network("http: error sending request for url (http://127.0.0.1:1/api/drive/files)"), true},
        {network("list http: error sending request for url (http://127.0.0.1:1/api/drive/files)"), true},
        {network("mkdir http: error sending request for url (http://x/api/drive/files)"), true},
        {Error(ErrorKind::bad_request, "http: builder error"), true},
        {data("json: request or response body error"), true},
        {data("list json: error decoding response body"), true},
        {data("mkdir: no uid"), true},
        {Error::os(EACCES, "read: Permission denied"), true},
        {Error(ErrorKind::file_system, "read: the file changed while it was sent"), true},
        {Error(ErrorKind::database, "sqlite upsert: database is locked"), true},
        {Error::http(500, "upload 500 Internal Server Error: "), true},
        {Error::http(503, "upload 503 Service Unavailable: {\"error\":\"busy\"}"), true},
        {Error::http(502, "list 502 Bad Gateway: "), true},
        {Error::http(504, "mkdir 504 Gateway Timeout: "), true},
        {Error::http(408, "upload 408 Request Timeout: "), true},
        {Error::http(425, "upload 425 Too Early: "), true},
        {Error::http(429, "upload 429 Too Many Requests: "), true},
        // A remote folder removed meanwhile: the next try resolves the chain anew.
        {Error::http(404, "upload 404 Not Found: {\"error\":\"no folder\"}"), true},
        {Error::http(404, "list 404 Not Found: "), true},
        {Error::http(599, "upload 599 <unknown status code>: "), true},
        // A status line without three digits tells nothing of the request.
        {Error::http(42, "upload 42 <unknown status code>: "), true},
        {Error::http(400, "upload 400 Bad Request: {\"error\":\"bad file\"}"), false},
        {Error::http(401, "upload 401 Unauthorized: "), false},
        {Error::http(403, "list 403 Forbidden: "), false},
        {Error::http(413, "upload 413 Payload Too Large: "), false},
        {Error::http(409, "mkdir 409 Conflict: "), false},
        {Error::http(302, "list 302 Found: "), false},
        {Error(ErrorKind::redirect, "http: error following redirect for url (http://x/y)"), false},
        {Error(ErrorKind::refused, "mime: invalid media type"), false},
        {Error(ErrorKind::refused, "not uploaded: a symbolic link is not followed"), false},
        {Error(ErrorKind::refused, "not uploaded: the name is not valid UTF-8"), false},
        // A text alone is no refusal, whatever it says.
        {Error("uploader 400 Bad Request: "), true},
        {Error("upload 40x: "), true},
        {Error("upload 400 Bad Request: "), true},
        {Error("not uploaded: the name is not valid UTF-8"), true},
        {Error("http: error following redirect for url (http://x/y)"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transient_push_error(c.error), c.transient) << c.error;
}

TEST(PushRetries, PausesDoubleUpToTheLongestAndEndWithASuccess) {
    using Clock = PushRetries::Clock;
    PushRetries retries(100ms, 300ms);
    const fs::path path = "/s/a";
    Clock::time_point now{};

    // Each failure of a try that was handed out waits twice as long, at most 300 ms.
    std::vector<Clock::duration> pauses;
    retries.failed(path, now);
    for (int attempt = 0; attempt < 5; ++attempt) {
        Clock::time_point due = now;
        while (retries.take_due(due).empty()) due += 1ms;
        pauses.push_back(due - now);
        EXPECT_TRUE(retries.take_due(due + 1h).empty()) << "handed out twice";
        now = due;
        retries.failed(path, now);
    }
    EXPECT_EQ(pauses, (std::vector<Clock::duration>{100ms, 200ms, 300ms, 300ms, 300ms}));

    retries.succeeded(path);
    EXPECT_EQ(retries.size(), 0u);
    EXPECT_TRUE(retries.take_due(now + 1h).empty());

    // A path starts again from the first pause.
    retries.failed(path, now);
    EXPECT_TRUE(retries.take_due(now + 99ms).empty());
    EXPECT_EQ(retries.take_due(now + 100ms), std::vector<fs::path>{path});
}

// A refusal meets the same answer when the same content is sent again: it
// is not tried on a timer (a new change of the file brings it back), and a
// path already waiting leaves the list, so refused paths do not pile up.
TEST(PushRetries, RefusalsLeaveTheList) {
    using Clock = PushRetries::Clock;
    PushRetries retries(100ms, 300ms);
    const Clock::time_point now{};
    retries.failed("/s/refused", now, PushRetries::Failure::refusal);
    EXPECT_EQ(retries.size(), 0u);
    EXPECT_TRUE(retries.take_due(now + 24h).empty());

    retries.failed("/s/a", now);
    ASSERT_EQ(retries.take_due(now + 100ms), std::vector<fs::path>{"/s/a"});
    retries.failed("/s/a", now + 100ms, PushRetries::Failure::refusal);
    EXPECT_EQ(retries.size(), 0u);
    EXPECT_TRUE(retries.take_due(now + 24h).empty());

    // Failing again later for a reason that may pass, it starts from the first pause.
    retries.failed("/s/a", now + 1s);
    EXPECT_TRUE(retries.take_due(now + 1s + 99ms).empty());
    EXPECT_EQ(retries.take_due(now + 1s + 100ms), std::vector<fs::path>{"/s/a"});
}

TEST(PushRetries, PathsKeepTheirOwnPausesAndComeInTheOrderTheyFailed) {
    using Clock = PushRetries::Clock;
    PushRetries retries(100ms, 1s);
    const Clock::time_point start{};
    retries.failed("/s/b", start);
    retries.failed("/s/a", start + 10ms);
    retries.failed("/s/c", start + 500ms);
    EXPECT_EQ(retries.take_due(start + 50ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 200ms), (std::vector<fs::path>{"/s/b", "/s/a"}));
    // A new failure of a path not handed out since keeps its pause.
    retries.failed("/s/c", start + 550ms);
    EXPECT_EQ(retries.take_due(start + 649ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 650ms), std::vector<fs::path>{"/s/c"});
    retries.succeeded("/s/a");
    EXPECT_EQ(retries.size(), 2u);
}

// A hold (a file still being written) counts no failure: a held path that
// then fails starts from the first pause, and a failure waiting keeps its pause.
TEST(PushRetries, HeldPathsWaitWithoutCountingAFailure) {
    using Clock = PushRetries::Clock;
    PushRetries retries(100ms, 1s);
    const Clock::time_point start{};
    EXPECT_TRUE(retries.held("/s/new", start, start + 30ms));
    EXPECT_EQ(retries.take_due(start + 29ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 30ms), std::vector<fs::path>{"/s/new"});
    retries.failed("/s/new", start + 30ms);
    EXPECT_EQ(retries.take_due(start + 129ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 130ms), std::vector<fs::path>{"/s/new"});

    retries.failed("/s/failing", start);
    EXPECT_EQ(retries.take_due(start + 100ms), std::vector<fs::path>{"/s/failing"});
    retries.failed("/s/failing", start + 100ms);  // now waits 200 ms
    EXPECT_TRUE(retries.held("/s/failing", start + 100ms, start + 150ms));  // the later time stands
    EXPECT_EQ(retries.take_due(start + 299ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 300ms), std::vector<fs::path>{"/s/failing"});
    EXPECT_TRUE(retries.held("/s/failing", start + 300ms, start + 320ms));  // handed out, so held anew
    EXPECT_EQ(retries.take_due(start + 319ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 320ms), std::vector<fs::path>{"/s/failing"});
    retries.failed("/s/failing", start + 320ms);  // the pause doubles from 200 ms
    EXPECT_EQ(retries.take_due(start + 719ms), std::vector<fs::path>{});
    EXPECT_EQ(retries.take_due(start + 720ms), std::vector<fs::path>{"/s/failing"});
}

// A file that is never still for long (a log) is held no longer than a
// failure would wait at most, then sent as it stands.
TEST(PushRetries, AFileAlwaysBeingWrittenIsHeldNoLongerThanTheLongestPause) {
    using Clock = PushRetries::Clock;
    PushRetries retries(100ms, 1s);
    const Clock::time_point start{};
    Clock::time_point now = start;
    while (retries.held("/s/log", now, now + 50ms)) {
        ASSERT_LE(now - start, 1s);
        now += 50ms;
        ASSERT_EQ(retries.take_due(now), std::vector<fs::path>{"/s/log"});
    }
    EXPECT_GT(now - start, 1s);
    // The try that is then made counts as any other.
    retries.failed("/s/log", now);
    EXPECT_TRUE(retries.held("/s/log", now + 100ms, now + 150ms));
}

}  // namespace
}  // namespace velnor::sync
