// Which push errors are tried again, and when.
#include "src/sync/push_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IsTransientPushError, TellsFaultsThatPassFromRefusals) {
    const struct {
        const char* error;
        bool transient;
    } cases[] = {
        {"http: error sending request for url (http://127.0.0.1:1/api/drive/files)", true},
        {"list http: error sending request for url (http://127.0.0.1:1/api/drive/files)", true},
        {"mkdir http: error sending request for url (http://x/api/drive/files)", true},
        {"json: request or response body error", true},
        {"list json: error decoding response body", true},
        {"read: Permission denied", true},
        {"sqlite upsert: database is locked", true},
        {"upload 500 Internal Server Error: ", true},
        {"upload 503 Service Unavailable: {\"error\":\"busy\"}", true},
        {"list 502 Bad Gateway: ", true},
        {"mkdir 504 Gateway Timeout: ", true},
        {"upload 408 Request Timeout: ", true},
        {"upload 425 Too Early: ", true},
        {"upload 429 Too Many Requests: ", true},
        // A remote folder removed meanwhile: the next try resolves the chain anew.
        {"upload 404 Not Found: {\"error\":\"no folder\"}", true},
        {"list 404 Not Found: ", true},
        {"upload 599 <unknown status code>: ", true},
        {"upload 400 Bad Request: {\"error\":\"bad file\"}", false},
        {"upload 401 Unauthorized: ", false},
        {"list 403 Forbidden: ", false},
        {"upload 413 Payload Too Large: ", false},
        {"mkdir 409 Conflict: ", false},
        {"list 302 Found: ", false},
        {"http: error following redirect for url (http://x/y)", false},
        {"mime: invalid media type", false},
        {"not uploaded: a symbolic link is not followed", false},
        {"not uploaded: the name is not valid UTF-8", false},
        // Only the status of the push's own requests counts.
        {"uploader 400 Bad Request: ", true},
        {"upload 40x: ", true},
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
