// Under a WebDriver (flag "--automation") the program hands its window's view
// to the automation session and ends when the session closes it.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "program/program_harness.h"

namespace velnor::testing {
namespace {

// Binds a TCP socket on loopback to port 0 so the kernel picks an unused port, reads the chosen
// port back with getsockname, then closes the socket so the driver can bind that port itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA and reports
// the whole chunk as taken, since any other count makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One WebDriver request; the decoded "value" or null.
Json webdriver(const std::string& method, const std::string& url, const std::string& body = {}) {
    // The handle is released by curl_easy_cleanup on every return path, including the early null
    // return.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string response;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // A connection failure or timeout yields null, which lets the status poll below keep retrying
    // until the driver listens.
    if (curl_easy_perform(curl.get()) != CURLE_OK) return nullptr;
    // Parsed without exceptions: a body that is not valid JSON is not an object and so also yields
    // null.
    Json parsed = Json::parse(response, nullptr, false);
    return parsed.is_object() ? parsed.value("value", Json(nullptr)) : Json(nullptr);
}

// Runs the driver and the program against a private D-Bus and a temporary home, so the session
// touches none of the user's own bus or data.
void serve_one_session() {
    TempDir dir;
    PrivateBus bus(dir.path() / "bus");
    fs::create_directories(dir.path() / "home/.local/share");

    std::vector<std::string> env;
    // Passes on the test's environment except the bus address, HOME, every XDG_ variable and the
    // test probe, which are replaced or left out so the program the driver starts runs against the
    // temporary directories without a probe.
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (!var.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !var.starts_with("HOME=") && !var.starts_with("XDG_") &&
            !var.starts_with("VELNOR_TEST_PROBE="))
            env.push_back(var);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("HOME=" + (dir.path() / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "home/.local/share").string());

    const int port = free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    pid_t driver = spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, -1, -1);
    ASSERT_GT(driver, 0);
    // Ends the driver also when a check below gives up early.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            wait_exit(pid);
        }
    } stop{driver};
    ASSERT_TRUE(eventually([&] { return !webdriver("GET", base + "/status").is_null(); }));

    // The webkitgtk:browserOptions capability tells the driver which binary to launch and with
    // which arguments, here velnor-drive with --automation.
    Json session = webdriver("POST", base + "/session", Json{{"capabilities", {{"alwaysMatch", {
        {"webkitgtk:browserOptions", {{"binary", VELNOR_BINARY_DIR "/velnor-drive"}, {"args", {"--automation"}}}}}}}}}
                                                             .dump());
    ASSERT_TRUE(session.is_object() && session.contains("sessionId")) << session;
    const std::string at = base + "/session/" + session["sessionId"].get<std::string>();
    EXPECT_EQ(session["capabilities"]["browserName"], "Velnor Drive");
    EXPECT_EQ(session["capabilities"]["browserVersion"], "0.2.2");
    EXPECT_EQ(webdriver("GET", at + "/url"), "velnor://localhost/index.html");
    Json sum = webdriver("POST", at + "/execute/sync", R"({"script": "return 20 + 22", "args": []})");
    EXPECT_EQ(sum, 42);

    // Deleting the session closes the view; the program ends with it.
    std::vector<pid_t> programs;
    // This proc file lists the direct children of the driver's main thread; exactly one is
    // expected, the program it launched for the session.
    std::istringstream children(read_text("/proc/" + std::to_string(driver) + "/task/" + std::to_string(driver) + "/children"));
    for (pid_t child; children >> child;) programs.push_back(child);
    ASSERT_EQ(programs.size(), 1u);
    webdriver("DELETE", at);
    // The program's cmdline reads empty once it has exited, which is how its end is detected after
    // the session is deleted.
    EXPECT_TRUE(eventually([&] { return read_text("/proc/" + std::to_string(programs[0]) + "/cmdline").empty(); }));
}

TEST(ProgramAutomation, ServesAWebDriverSessionAndEndsWithIt) {
    if (!have_display()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    // As subreaper, this process inherits descendants orphaned when their parent ends, such as
    // processes started under the driver, so reap_children can collect them afterwards.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    serve_one_session();
    reap_children();  // once the private bus has ended too
}

}  // namespace
}  // namespace velnor::testing
