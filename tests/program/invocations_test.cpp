// Invocations as a hostile page and a bad network make them: huge values,
// many at once with replies from task and transfer threads across restarts,
// arguments of the wrong type for every area and plugin, bytes that are not
// UTF-8. Every invocation is answered and the program lives on.
#include <fcntl.h>
#include <sys/file.h>

#include "program/loopback_server.h"
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

class ProgramInvocations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

TEST_F(ProgramInvocations, HugeValuesGoThereAndBack) {
    ProgramRun run({.probe = R"js(
(async () => {
  const big = 'v'.repeat(10 * 1024 * 1024);
  const rid = (await call('plugin:store|load', { path: 'big.json' })).ok;
  const set = await call('plugin:store|set', { rid, key: 'big', value: big });
  const got = await call('plugin:store|get', { rid, key: 'big' });
  const numbers = Array.from({ length: 20 * 1024 * 1024 / 8 }, (_, i) => i + 0.25);
  const version = await call('plugin:app|version', { numbers });
  post({ set, same: got.ok?.[0] === big, length: got.ok?.[0]?.length, version, after: await call('plugin:app|name') });
})();
)js"});
    auto result = run.probe_with("after", std::chrono::seconds(60));
    ASSERT_TRUE(result) << run.stderr_text();
    EXPECT_EQ((*result)["set"], Json({{"ok", nullptr}}));
    EXPECT_EQ((*result)["same"], true) << (*result)["length"];
    EXPECT_EQ((*result)["version"], Json({{"ok", "0.2.2"}}));
    EXPECT_EQ((*result)["after"], Json({{"ok", "Velnor Drive"}}));
    EXPECT_EQ(run.quit(), 0);
}

// Calls a hostile page makes to hold the main thread or exhaust the memory:
// past the size of a call, just within it, past it only in UTF-8, bytes for
// a command that takes bytes and for one that does not, millions of values,
// nesting, text that is not UTF-8, bursts. Each case runs when the tray's
// "Carica file…" tells the page, so that the test measures the program
// around that case alone: the tray host's longest wait for the main thread
// and the growth of the program's peak memory.
constexpr const char* kHostileCalls = R"js(
const random = (n) => {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(a.subarray(i, Math.min(n, i + 65536)));
  return a;
};
// A call's text as it stands, not made by JSON.stringify.
let rawId = 0;
const raw = (text) => new Promise((resolve) => {
  const id = 'raw-' + rawId++;
  const settle = (e) => {
    if (!e.detail.startsWith(id + ' ')) return;
    window.removeEventListener('velnor:reply', settle);
    resolve(JSON.parse(e.detail.slice(id.length + 1)));
  };
  window.addEventListener('velnor:reply', settle);
  window.dispatchEvent(new CustomEvent('velnor:invoke', { detail: id + ' ' + text, cancelable: true }));
});
const version = (args) => call('plugin:app|version', args);
const burst = async (n, size) => {
  const all = await Promise.all(Array.from({ length: n }, (_, i) => version({ i, text: 'b'.repeat(size) })));
  return { answered: all.filter((a) => a.ok === '0.2.2').length };
};
const CASES = {
  'text of 64 MiB': () => version({ text: 'v'.repeat(64 << 20) }),
  'text of 47 MiB': () => version({ text: 'v'.repeat(47 << 20) }),
  'UTF-8 of 50 MiB in 25 Mi characters': () => version({ text: 'é'.repeat(25 << 20) }),
  'bytes of 10 MiB for an image': () => call('plugin:image|from_bytes', { bytes: [...random(10 << 20)] }),
  'bytes of 8 MiB for a command of text': () => version({ bytes: [...new Uint8Array(8 << 20)] }),
  'two million objects': () => version({ list: Array.from({ length: 2 << 20 }, () => ({})) }),
  'nested 5000 deep': () => raw('{"cmd":"plugin:app|version","args":{"v":' + '['.repeat(5000) + ']'.repeat(5000) + '}}'),
  'a lone surrogate and a NUL': () => raw('{"cmd":"plugin:app|version","args":{"v":"\ud800 \\u0000 x"}}'),
  'a burst of 200 calls of 256 KiB': () => burst(200, 256 << 10),
  'a burst of 3000 small calls': () => burst(3000, 10),
};
const order = Object.keys(CASES);
let next = 0;
const page = window.__velnorEvent;
window.__velnorEvent = async (e) => {
  page(e);
  if (e.event !== 'tray:upload' || next >= order.length) return;
  const name = order[next++];
  const answer = CASES[name]();
  const app = call('plugin:app|name');
  post({ done: name, answer: await answer, app: await app });
};
post({ loaded: true, cases: order });
)js";

TEST_F(ProgramInvocations, HostileCallsAreAnsweredWhileTheMainThreadAnswersAndTheMemoryStaysBounded) {
    ProgramRun run({.probe = kHostileCalls});
    auto loaded = run.probe_with("loaded");
    ASSERT_TRUE(loaded) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    const std::string oversized = "invalid invocation: larger than 48 MiB";
    const std::string costly = "invalid invocation: its values would take more than 96 MiB";
    struct Case {
        std::string name;
        Json answer;     // the answer as a whole, or
        std::string in;  // a part of its error
        long bound_mb;   // growth of the program's peak memory over its size before
    };
    const std::vector<Case> cases = {
        {"text of 64 MiB", {{"err", oversized}}, "", 40},
        {"text of 47 MiB", {{"ok", "0.2.2"}}, "", 260},
        {"UTF-8 of 50 MiB in 25 Mi characters", {{"err", oversized}}, "", 260},
        {"bytes of 10 MiB for an image", nullptr, "its data must be at most 8 MiB", 260},
        {"bytes of 8 MiB for a command of text", {{"err", costly}}, "", 260},
        {"two million objects", {{"err", costly}}, "", 260},
        {"nested 5000 deep", {{"err", "invalid invocation: nested deeper than 4096 levels"}}, "", 40},
        {"a lone surrogate and a NUL", nullptr, "", 40},
        {"a burst of 200 calls of 256 KiB", {{"answered", 200}}, "", 260},
        {"a burst of 3000 small calls", {{"answered", 3000}}, "", 60},
    };
    ASSERT_EQ((*loaded)["cases"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ((*loaded)["cases"][i], c.name);
        const MeasuredCase m = measure_case(run, c.name, std::chrono::seconds(40 * kSanitizerFactor));
        ASSERT_TRUE(m.done) << "no answer; peak +" << m.peak_growth_mb << " MB";
        const Json& done = *m.done;
        const Json& answer = done["answer"];
        if (!c.answer.is_null()) EXPECT_EQ(answer, c.answer);
        else if (!c.in.empty()) EXPECT_NE(answer.value("err", "").find(c.in), std::string::npos) << answer;
        else EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << answer;
        EXPECT_EQ(done["app"], Json({{"ok", "Velnor Drive"}}));
        EXPECT_LE(m.peak_growth_mb, c.bound_mb * kSanitizerFactor);
        EXPECT_LT(m.longest, kMainThreadBound) << "the main thread kept the host waiting this long";
        std::printf("%s: peak +%ld MB, longest wait of the host %lld ms over %d answers\n", c.name.c_str(),
                    m.peak_growth_mb, static_cast<long long>(m.longest.count()), m.answers);
    }
    EXPECT_EQ(run.quit(), 0);
}

// What the page does in a walk, all at once: sync commands and engine events,
// store reads and writes, listening, HTTP requests answered on their transfer
// threads, notifications answered on a task. Then the program starts again on
// the same data, as the walk's second run does.
constexpr const char* kMix = R"js(
(async () => {
  const rid = (await call('plugin:store|load', { path: 'velnor-drive.json' })).ok;
  const settings = { enabled: true, folder: FOLDER, api_base: 'http://127.0.0.1:9', token: 't' };
  const one = async (i) => {
    switch (i % 9) {
      case 0: return call('sync_status');
      case 1: return call('sync_default_folder');
      case 2: return call('plugin:store|set', { rid, key: 'k' + i, value: { i, text: 'é'.repeat(i) } });
      case 3: return call('plugin:store|get', { rid, key: 'k' + (i - 1) });
      case 4: return call('plugin:event|listen', { event: 'sync:status', handler: i });
      case 5: {
        const fetched = await call('plugin:http|fetch', { method: 'GET', url: 'http://127.0.0.1:8787/api/velnor-test-none' });
        return fetched.ok === undefined ? fetched : call('plugin:http|fetch_send', { rid: fetched.ok });
      }
      case 6: return call('plugin:notification|notify', { options: { title: 't' + i } });
      case 7: return call(i % 2 ? 'sync_start' : 'sync_stop', { settings });
      default: return call('plugin:app|name');
    }
  };
  const answers = await Promise.all(Array.from({ length: 360 }, (_, i) => one(i)));
  post({ answered: answers.filter((a) => a && ('ok' in a || 'err' in a)).length, after: await call('plugin:app|name') });
})();
)js";

TEST_F(ProgramInvocations, AWalksMixAtOnceIsAnsweredWholeAcrossRestarts) {
    TempDir home;
    TempDir sync_dir;
    for (int run_number = 0; run_number < 3; ++run_number) {
        ProgramRun run({.probe = "const FOLDER = " + Json(sync_dir.path().string()).dump() + ";\n" + kMix,
                        .home = home.path()});
        auto result = run.probe_with("answered", std::chrono::seconds(60));
        ASSERT_TRUE(result) << "run " << run_number << ": " << run.stderr_text();
        EXPECT_EQ((*result)["answered"], 360) << "run " << run_number;
        EXPECT_EQ((*result)["after"], Json({{"ok", "Velnor Drive"}}));
        EXPECT_EQ(run.quit(), 0) << "run " << run_number;
    }
}

// Each case: command, arguments, the argument the error must name ("" when
// any error will do). The last call must still be answered.
constexpr const char* kWrongTypes = R"js(
const cases = [
  ['plugin:path|resolve_directory', { directory: 'x' }, 'directory'],
  ['plugin:path|join', { paths: 'x' }, 'paths'],
  ['plugin:path|resolve', { paths: ['a', 5] }, 'paths'],
  ['plugin:path|normalize', { path: 5 }, 'path'],
  ['plugin:path|basename', { path: 'a.txt', ext: 1 }, 'ext'],
  // The program's own icon refuses the page whatever the arguments: the page's own one is asked.
  ['plugin:tray|set_visible', { rid: 'mine', visible: 'no' }, 'visible'],
  ['plugin:tray|set_tooltip', { id: 5 }, 'id'],
  ['plugin:tray|new', { options: 'x' }, 'options'],
  ['plugin:event|listen', { event: 5 }, 'event'],
  ['plugin:event|emit_to', { event: 'x', target: 5 }, 'target'],
  ['plugin:image|new', { width: 'x' }, 'width'],
  ['plugin:image|size', { rid: 'x' }, 'rid'],
  ['plugin:window|title', { label: 5 }, 'label'],
  ['plugin:webview|webview_size', { label: [] }, 'label'],
  ['plugin:menu|new', { items: 5 }, ''],
  ['plugin:http|fetch', { url: 5 }, 'url'],
  ['plugin:http|fetch', { url: 'http://127.0.0.1:8787/x', method: 'POST',
                          body: { form: [{ name: 'f', base64: '', filename: 5 }] } }, 'filename'],
  ['plugin:http|fetch_send', { rid: 'x' }, 'rid'],
  ['plugin:store|load', { path: 5 }, 'path'],
  ['plugin:store|get', { rid: 'x', key: 'k' }, 'rid'],
  ['plugin:fs|read_text_file', { path: 5 }, 'path'],
  ['plugin:dialog|open', { title: 5 }, 'title'],
  ['plugin:dialog|message', { message: 5 }, 'message'],
  ['plugin:notification|notify', { options: { title: 5 } }, 'options'],
  ['plugin:opener|open_url', { url: 5 }, 'url'],
  ['plugin:shell|open', { path: 5 }, 'path'],
  ['plugin:credentials|get', { name: 5 }, 'name'],
  ['sync_start', { settings: 5 }, 'settings'],
  ['sync_start', { settings: { enabled: 'yes', folder: 1, api_base: [], token: {} } }, 'settings'],
  ['plugin:app|version', [1, 2], ''],
];
(async () => {
  await call('plugin:tray|new', { options: { id: 'mine' } });
  const answers = [];
  for (const [cmd, args, names] of cases) answers.push({ cmd, names, answer: await call(cmd, args) });
  post({ answers, after: await call('plugin:app|name') });
})();
)js";

TEST_F(ProgramInvocations, ArgumentsOfTheWrongTypeAreAnsweredWithAnErrorNamingThem) {
    ProgramRun run({.probe = kWrongTypes});
    auto result = run.probe_with("after", std::chrono::seconds(40));
    ASSERT_TRUE(result) << run.stderr_text();
    for (const auto& c : (*result)["answers"]) {
        SCOPED_TRACE(c.dump());
        ASSERT_TRUE(c["answer"].contains("err"));
        ASSERT_TRUE(c["answer"]["err"].is_string());
        const std::string text = c["answer"]["err"];
        const std::string names = c["names"];
        if (!names.empty()) EXPECT_NE(text.find("`" + names + "`"), std::string::npos);
    }
    EXPECT_EQ((*result)["after"], Json({{"ok", "Velnor Drive"}}));
    EXPECT_EQ(run.quit(), 0);
}

// The service origin of this build is on the port every worktree shares.
class ServicePortLock {
public:
    ServicePortLock() : fd_(open("/tmp/velnor-8787.lock", O_CREAT | O_RDWR, 0666)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~ServicePortLock() {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_;
};

TEST_F(ProgramInvocations, BytesThatAreNotUtf8ReachThePageReplaced) {
    ServicePortLock lock;
    std::optional<LoopbackServer> service;
    // Someone's service that took the port without the lock goes away in time.
    eventually([&] {
        service.emplace(std::map<std::string, LoopbackServer::Answer>{
                            {"/api/name", {LoopbackServer::ok("text/plain", "x", "X-Name: caf\xE9\r\n")}}},
                        8787);
        return service->ok();
    }, std::chrono::seconds(60));
    ASSERT_TRUE(service->ok()) << "port 8787 stays taken";
    TempDir tmp;
    const fs::path odd = tmp.path() / "caf\xE9";
    fs::create_directories(odd);
    ProgramRun run({.probe = R"js(
(async () => {
  const fetched = await call('plugin:http|fetch', { method: 'GET', url: 'http://127.0.0.1:8787/api/name' });
  const sent = await call('plugin:http|fetch_send', { rid: fetched.ok });
  const tmp = await call('plugin:path|resolve_directory', { directory: 17 });
  post({ sent, tmp, after: await call('plugin:app|name') });
})();
)js", .env = {"TMPDIR=" + odd.string()}});
    auto result = run.probe_with("after");
    ASSERT_TRUE(result) << run.stderr_text();
    const Json& headers = (*result)["sent"]["ok"]["headers"];
    bool found = false;
    for (const auto& header : headers)
        if (g_ascii_strcasecmp(header[0].get<std::string>().c_str(), "x-name") == 0) found = header[1] == "caf\uFFFD";
    EXPECT_TRUE(found) << (*result)["sent"];
    EXPECT_EQ((*result)["tmp"], Json({{"ok", (tmp.path() / "caf\uFFFD").string()}}));
    EXPECT_EQ((*result)["after"], Json({{"ok", "Velnor Drive"}}));
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
