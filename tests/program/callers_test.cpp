// Who may invoke: only the top document of window `main` on our own origin.
// Frames inside our page, a page navigated elsewhere and a page on its way
// out get the framework's refusal; events reach only our own document.
#include "program/loopback_server.h"
#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Every test in this fixture needs a desktop session. Without a display the test is skipped rather
// than failed, because the program cannot open its window.
class ProgramCallers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// Tries what a hostile document would, then hands its findings to the top
// page (a frame) or to the probe handler (a top document): the commands a
// token thief wants, and the message handler itself.
std::string intruder(const std::string& kind) {
    // The script makes its own request channel. It dispatches a cancelable 'velnor:invoke' event
    // whose detail is "<id> <json>". If no listener cancels it, dispatchEvent returns true and the
    // answer is a local transportError. Otherwise it waits for the 'velnor:reply' whose detail
    // starts with the same id and a space. `kind` is spliced raw into a JS string literal, so it
    // must hold no quote. The installed __velnorEvent forwards every event it receives to the
    // probe handler, which lets a later check see whether application events reach this document.
    return R"js(
(async () => {
  const call = (cmd, args) => new Promise((resolve) => {
    const id = 'x' + Math.random();
    addEventListener('velnor:reply', (e) => { if (e.detail.startsWith(id + ' ')) resolve(JSON.parse(e.detail.slice(id.length + 1))); });
    if (dispatchEvent(new CustomEvent('velnor:invoke', { detail: id + ' ' + JSON.stringify({ cmd, args }), cancelable: true })))
      resolve({ transportError: 'no bridge' });
  });
  const answers = [];
  for (const [cmd, args] of [['plugin:app|name', {}], ['sync_default_folder', {}], ['plugin:credentials|get', { key: 'auth.token' }]])
    answers.push(await call(cmd, args));
  const report = { intruder: ')js" + kind + R"js(', origin: location.origin, answers,
                   handler: typeof window.webkit?.messageHandlers?.velnor };
  window.__velnorEvent = (e) => window.webkit.messageHandlers.velnorProbe.postMessage({ intruderEvent: e });
  if (window === window.top) window.webkit.messageHandlers.velnorProbe.postMessage(report);
  else parent.postMessage(report, '*');
})();
)js";
}

// The script is pasted in verbatim. A script that contains "</script>" would end the element
// early.
std::string html_with(const std::string& script) { return "<!doctype html><body><script>" + script + "</script></body>"; }

// The report must hold the three answers, in the order the intruder asked for them, and each must
// be an err whose text contains "not allowed". `handler` is compared with the string "undefined"
// because the intruder sends the result of typeof. The ASSERTs return from this helper only, not
// from the calling test.
void expect_refused(const Json& report) {
    ASSERT_EQ(report["answers"].size(), 3u) << report;
    for (const auto& answer : report["answers"]) {
        ASSERT_TRUE(answer.contains("err")) << report;
        EXPECT_NE(answer["err"].get<std::string>().find("not allowed"), std::string::npos) << report;
    }
    EXPECT_EQ(report["handler"], "undefined") << report;
}

// Three frames load inside the top document: one from the loopback server (another origin), one
// from a data: URL and one from srcdoc. The top probe relays each frame's postMessage through
// post. It also asks for the application's name itself, which must be granted.
TEST_F(ProgramCallers, FramesInsideThePageAreRefusedAndThePageItselfIsAnswered) {
    LoopbackServer frames({{"/frame.html", {LoopbackServer::ok("text/html", html_with(intruder("served")))}}});
    ASSERT_TRUE(frames.ok());
    // GLib allocates the base64 text, so it is copied into a std::string and then freed.
    const std::string data_url = "data:text/html;base64," + [] (const std::string& text) {
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
        std::string out = b64;
        g_free(b64);
        return out;
    }(html_with(intruder("data")));
    // Json(...).dump() turns each value into a quoted, escaped JS string literal, so the URL and
    // the HTML can sit safely inside the probe source.
    ProgramRun run({.probe = "const FRAME = " + Json(frames.origin() + "/frame.html").dump() + ";\n" +
                             "const DATA = " + Json(data_url).dump() + ";\n" +
                             "const SRCDOC = " + Json(html_with(intruder("srcdoc"))).dump() + ";\n" + R"js(
addEventListener('message', (e) => post(e.data));
for (const [attribute, value] of [['src', FRAME], ['src', DATA], ['srcdoc', SRCDOC]]) {
  const frame = document.createElement('iframe');
  frame.setAttribute(attribute, value);
  document.body.appendChild(frame);
}
(async () => post({ top: await call('plugin:app|name') }))();
)js"});
    // This waits for the probe carrying the key "top", the answer to the top document's own call.
    auto top = run.probe_with("top");
    ASSERT_TRUE(top) << run.stderr_text();
    EXPECT_EQ((*top)["top"], Json({{"ok", "Velnor Drive"}}));

    // The frames report in no fixed order, so each kind is searched for in all probes until it
    // turns up or `eventually` gives up.
    for (const char* kind : {"served", "data", "srcdoc"}) {
        std::optional<Json> report;
        eventually([&] {
            for (const auto& p : run.probes())
                if (p.value("intruder", "") == kind) report = p;
            return report.has_value();
        });
        // The count of paths the server was asked tells whether the served frame was ever
        // requested.
        ASSERT_TRUE(report) << kind << " never reported; asked: " << frames.paths_asked().size();
        expect_refused(*report);
    }
    EXPECT_EQ(run.quit(), 0);
}

// The server holds /page.html back for 1500 ms. For that time the old document stays on screen
// while its navigation is already under way. That is the window in which its call must already be
// refused.
TEST_F(ProgramCallers, APageNavigatedElsewhereIsRefusedFromTheStartOfTheNavigationAndHearsNoEvents) {
    LoopbackServer elsewhere({{"/page.html", {LoopbackServer::ok("text/html", html_with(intruder("navigated"))),
                                              std::chrono::milliseconds(1500)}}});
    ASSERT_TRUE(elsewhere.ok());
    // The probe wraps the harness's __velnorEvent rather than replacing it, so the event still
    // reaches the test. On 'tray:upload' it starts the navigation and waits 400 ms, well inside
    // the server's delay, before calling.
    ProgramRun run({.probe = "const ELSEWHERE = " + Json(elsewhere.origin() + "/page.html").dump() + ";\n" + R"js(
{
  const heard = window.__velnorEvent;
  window.__velnorEvent = async (e) => {
    heard(e);
    if (e.event !== 'tray:upload') return;
    location.href = ELSEWHERE;
    // The server holds its answer back: our document is still shown, on its way out.
    await new Promise((r) => setTimeout(r, 400));
    post({ leaving: await call('plugin:app|name') });
  };
}
post({ ready: true });
)js"});
    ASSERT_TRUE(run.probe_with("ready")) << run.stderr_text();
    ASSERT_TRUE(run.tray_registered());
    // Clicking the tray item sends 'tray:upload' to the page. That event starts the navigation.
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    auto heard = run.probe_with("event");
    ASSERT_TRUE(heard) << run.stderr_text();
    EXPECT_EQ((*heard)["event"]["event"], "tray:upload");

    // The call made 400 ms into the navigation must already be refused, even though the document
    // is still the program's own.
    auto leaving = run.probe_with("leaving");
    ASSERT_TRUE(leaving);
    ASSERT_TRUE((*leaving)["leaving"].contains("err")) << *leaving;
    EXPECT_NE((*leaving)["leaving"]["err"].get<std::string>().find("not allowed"), std::string::npos) << *leaving;

    // Once the server answers, the foreign page runs the intruder script as a top document and
    // reports through velnorProbe.
    auto report = run.probe_with("intruder");
    ASSERT_TRUE(report) << run.stderr_text();
    EXPECT_EQ((*report)["intruder"], "navigated");
    expect_refused(*report);

    // The foreign page listens as ours did; the application's events pass it by.
    ASSERT_TRUE(run.watcher().click("Carica file…"));
    // The foreign page installed its own __velnorEvent that would post "intruderEvent". No such
    // probe may arrive within 1500 ms of the second click.
    EXPECT_FALSE(run.probe_with("intruderEvent", std::chrono::milliseconds(1500)));
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
