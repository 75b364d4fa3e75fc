/*
 * Tests the sync event layer: RFC 3339 timestamp text, compact JSON for status and activity
 * records, error reporting, display of paths that are not valid UTF-8, and logging of errors.
 * RecordingEmitter stores every event it receives under a mutex, so a test can read the events
 * back in the order they were emitted. The EventsTest fixture builds a SyncState in a temporary
 * folder around that emitter. TearDown resets the state before the fixture members, the folder
 * among them, are destroyed. Tests that need an event context take one from make_sync_context on
 * the fixture state.
 */
#include "src/sync/events.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/sync/display_path.h"
#include "src/sync/log.h"
#include "tests/support/sync/temp_folder.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RecordingEmitter : public EventEmitter {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        // The payload is dumped and parsed again to turn nlohmann::json into ordered_json. Plain
        // json keeps its keys sorted, so the recorded key order is alphabetical.
        emit_ordered(event, nlohmann::ordered_json::parse(payload.dump()));
    }
    void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    // Returns a copy taken under the lock, so a test can walk the events while other threads keep
    // emitting.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = create_sync_state_in(emitter_, folder_.path());
        ASSERT_TRUE(state.has_value()) << state.error();
        state_.emplace(std::move(*state));
    }
    void TearDown() override {
        state_.reset();
    }

    // The emitter is shared, so tests can read it after handing it to the sync state.
    std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
    test_support::TempFolder folder_{"velnor-events"};
    // Kept optional so SetUp can fill it only after checking that creation succeeded.
    std::optional<SyncState> state_;
};

TEST(Rfc3339Timestamp, WritesTheShortestExactFraction) {
    // The base time is 2024-03-05 13:04:09 UTC. Each case adds a fraction, and the expected text
    // uses the shortest exact group of 3, 6 or 9 digits. For example, 1500us is written .001500,
    // not .0015, and 123456700ns needs all nine digits.
    const SysNanos base = sys_days{2024y / March / 5} + 13h + 4min + 9s;
    const struct {
        nanoseconds fraction;
        const char* text;
    } cases[] = {
        {0ns, "2024-03-05T13:04:09+00:00"},
        {250ms, "2024-03-05T13:04:09.250+00:00"},
        {1ms, "2024-03-05T13:04:09.001+00:00"},
        {1500us, "2024-03-05T13:04:09.001500+00:00"},
        {7us, "2024-03-05T13:04:09.000007+00:00"},
        {123456700ns, "2024-03-05T13:04:09.123456700+00:00"},
        {1ns, "2024-03-05T13:04:09.000000001+00:00"},
        {999999999ns, "2024-03-05T13:04:09.999999999+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rfc3339_timestamp(base + c.fraction), c.text);
    }
    // A zero fraction writes no decimal point at all, even at the epoch and on a leap day.
    EXPECT_EQ(rfc3339_timestamp(SysNanos{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_timestamp(sys_days{2000y / February / 29} + 23h + 59min + 59s), "2000-02-29T23:59:59+00:00");
}

TEST(Rfc3339Timestamp, NowIsUtcWithPlusZeroOffset) {
    // Matches only fractions of 3, 6 or 9 digits and only the +00:00 offset.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(rfc3339_now(), shape)) << rfc3339_now();
}

TEST_F(EventsTest, StatusBeforeAnyStart) {
    const SyncStatus status = status_snapshot(*state_);
    EXPECT_EQ(write_sync_status(status),
              R"({"running":false,"folder":"","last_push_at":null,"last_pull_at":null,"queue_size":0,"error":null})");
}

TEST_F(EventsTest, SnapshotDoesNotWaitForTheDatabase) {
    std::promise<void> locked, release;
    // This thread holds the database lock inside with_lock until release is set.
    std::thread statement([&] {
        state_->db->with_lock([&](Database&) {
            locked.set_value();
            release.get_future().wait();
        });
    });
    locked.get_future().wait();
    auto snapshot = std::async(std::launch::async, [&] { return status_snapshot(*state_); });
    // Measured before release, so it records whether the snapshot finished while the database lock
    // was held. Release is always set before join, so the thread ends even when the check fails.
    const bool done_while_held = snapshot.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    statement.join();
    EXPECT_TRUE(done_while_held);
    EXPECT_FALSE(snapshot.get().running);
}

TEST(SyncRecords, WriteCompactlyInFieldOrder) {
    // The quotes in the folder are escaped, and nullopt is written as null.
    EXPECT_EQ(write_sync_status(SyncStatus{true, "/home/a/\"Drive\"", "2024-01-01T00:00:00+00:00", std::nullopt, 0, "x"}),
              R"({"running":true,"folder":"/home/a/\"Drive\"","last_push_at":"2024-01-01T00:00:00+00:00",)"
              R"("last_pull_at":null,"queue_size":0,"error":"x"})");
    EXPECT_EQ(write_sync_activity(SyncActivity{"push", "/s/a.txt", "Caricato (3 byte)", "2024-01-01T00:00:00+00:00"}),
              R"j({"kind":"push","path":"/s/a.txt","message":"Caricato (3 byte)","at":"2024-01-01T00:00:00+00:00"})j");
    EXPECT_EQ(write_sync_activity(SyncActivity{"delete", "/s/b", std::nullopt, "t"}),
              R"({"kind":"delete","path":"/s/b","message":null,"at":"t"})");
}

TEST_F(EventsTest, ReportErrorEmitsTheErrorThenTheStatusCarryingIt) {
    const SyncContext context = make_sync_context(*state_);
    // The error event carries the bare message. The status event that follows has the message in
    // its error field.
    report_error(context, "pull: list http: connection refused");

    const auto events = emitter_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "sync:error");
    EXPECT_EQ(events[0].second, nlohmann::ordered_json("pull: list http: connection refused"));
    EXPECT_EQ(events[1].first, "sync:status");
    EXPECT_EQ(events[1].second.dump(),
              R"({"running":false,"folder":"","last_push_at":null,"last_pull_at":null,"queue_size":0,)"
              R"("error":"pull: list http: connection refused"})");
    EXPECT_EQ(status_snapshot(*state_).error, "pull: list http: connection refused");

    // A later report replaces the stored error rather than keeping the first one.
    report_error(context, "push /s/a: read: denied");
    EXPECT_EQ(status_snapshot(*state_).error, "push /s/a: read: denied");
}

TEST_F(EventsTest, ActivityShowsAnInvalidPathWithReplacementCharacters) {
    const SyncContext context = make_sync_context(*state_);
    // Holds one invalid byte and one valid two-byte sequence. Only the invalid byte becomes
    // U+FFFD.
    emit_activity(context, "delete", fs::path("/sync/caf\xE9/x\xC3\xA9"), "Eliminazione locale rilevata");

    const auto events = emitter_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "sync:activity");
    const auto& payload = events[0].second;
    EXPECT_EQ(payload["kind"], "delete");
    EXPECT_EQ(payload["path"], "/sync/caf\xEF\xBF\xBD/x\xC3\xA9");
    EXPECT_EQ(payload["message"], "Eliminazione locale rilevata");
    EXPECT_TRUE(payload["at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(EventsTest, FailingEmitterLeavesTheStateWorking) {
    struct Refusing : EventEmitter {
        // Every emit throws. The test passes only if report_error and emit_status absorb the
        // exception and still update the stored error.
        void emit(std::string_view, const nlohmann::json&) override { throw std::runtime_error("no page"); }
    };
    SyncContext context = make_sync_context(*state_);
    context.app_handle = std::make_shared<Refusing>();
    report_error(context, "watch: gone");
    emit_status(context);
    EXPECT_EQ(status_snapshot(*state_).error, "watch: gone");
}

// Each maximal invalid subpart becomes one U+FFFD. The truncated E2 82 is a single subpart and
// yields one replacement. A surrogate, an overlong form, or a code point past U+10FFFF fails at
// its first byte, so every byte is replaced on its own.
TEST(DisplayText, ReplacesEachMaximalInvalidSubpart) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "abc", "abc"},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"truncated three-byte", "\xE2\x82" "z", "\xEF\xBF\xBD" "z"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_text(c.bytes), c.text);
    }
}

TEST_F(EventsTest, ErrorsGoToTheSyncLoggerOnlyWhenOneIsInstalled) {
    const SyncContext context = make_sync_context(*state_);
    // No logger is registered under kLogTarget yet, so this message must not reach the stream.
    report_error(context, "unlogged");

    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto logger = std::make_shared<spdlog::logger>(std::string(kLogTarget), sink);
    // The pattern gives level, logger name and message. The expected line shows that the message
    // itself arrives prefixed with [sync].
    logger->set_pattern("%l %n %v");
    spdlog::register_logger(logger);
    report_error(context, "download a.txt: http 500");
    // The logger is dropped so the global spdlog registry does not carry it into other tests.
    spdlog::drop(std::string(kLogTarget));

    EXPECT_EQ(out.str(), "error app_lib::sync [sync] download a.txt: http 500\n");
}

}  // namespace
}  // namespace velnor::sync
