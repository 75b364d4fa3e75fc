// What the running program has mapped: the HTTP stack (libcurl with its TLS,
// LDAP and SSH libraries) and libcrypto stay out of the process through the
// first screen, and the page's first request brings libcurl in.
#include <fstream>

#include "program/program_harness.h"

namespace velnor::testing {
namespace {

class ProgramLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    }
};

// The file names of the shared objects mapped into `pid` whose names start with one of `prefixes`.
std::vector<std::string> mapped(pid_t pid, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string name = line.substr(slash + 1);
        for (const auto& prefix : prefixes)
            if (name.starts_with(prefix) && std::ranges::find(found, name) == found.end()) found.push_back(name);
    }
    return found;
}

const std::vector<std::string> kDeferred = {"libcurl", "libssl.", "libcrypto.", "libldap", "libssh", "librtmp",
                                            "libsasl2"};

// Posts once the sign-in form is drawn; with `fetch`, after the page's first request.
std::string probe(bool fetch) {
    return std::string(R"js(
(async () => {
  while (!document.querySelector('input[type=password]')) await new Promise(r => requestAnimationFrame(r));
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
)js") + (fetch ? "  await call('plugin:http|fetch', { method: 'GET', url: 'http://127.0.0.1:8787/api/velnor-test-none' });\n"
               : "") +
           "  post({ drawn: true });\n})();\n";
}

TEST_F(ProgramLibraries, TheFirstScreenLoadsNoHttpStackAndTheFirstRequestDoes) {
    {
        ProgramRun run({.probe = probe(false)});
        ASSERT_TRUE(run.probe_with("drawn")) << run.stderr_text();
        EXPECT_EQ(mapped(run.pid(), kDeferred), std::vector<std::string>{});
        EXPECT_EQ(run.quit(), 0);
    }
    ProgramRun run({.probe = probe(true)});
    ASSERT_TRUE(run.probe_with("drawn")) << run.stderr_text();
    EXPECT_FALSE(mapped(run.pid(), {"libcurl.so.4"}).empty());
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace velnor::testing
