#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "framework/plugins/base64.h"
#include "framework/plugins/plugins.h"
#include "framework/plugins/url_scope.h"
#include "support/test_host.h"
#include "tools/test_service/test_service.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;
using namespace std::chrono_literals;

Scope service_scope(const std::string& origin) {
    return Scope{{Json{{"url", origin + "/api/**"}}, Json{{"url", origin + "/**"}}}, {}};
}

TEST(HttpScope, AdmitsTheServiceOriginAndNothingElse) {
    const std::string o = "http://127.0.0.1:8787";
    const Scope scope = service_scope(o);
    struct Case {
        std::string url;
        bool admitted;
    };
    const Case cases[] = {
        {o + "/api/auth/login", true},
        {o + "/api/drive/files?parentId=a%20b%2Fc", true},
        {o + "/api/drive/files/uid-1", true},
        {o + "/registrati", true},
        {o + "/", true},
        {o, true},
        {"HTTP://127.0.0.1:8787/api/drive/files", true},
        {"http://127.0.0.1:80/api", false},
        {"http://127.0.0.1:8788/api/auth/login", false},
        {"https://127.0.0.1:8787/api/auth/login", false},
        {"http://localhost:8787/api/auth/login", false},
        {"http://127.0.0.2:8787/api", false},
        {o + "@evil.example/api/auth/login", false},
        {"http://127.0.0.1:8787.evil.example/api", false},
        {"http://127.0.0.1.evil.example:8787/api", false},
        {"http://user:pw@127.0.0.1:8787/api", false},
        {"http://127.0.0.1%3A8787@evil.example/api", false},
        {"http://127.0.0.1:8787%40evil.example/api", false},
        {"http://evil.example/" + o + "/api", false},
        {"http://127.0.0.1:8787\\@evil.example/api", false},
        {o + "/api/%2e%2e/%2E%2E/etc", false},
        {o + "/api/..%2fadmin", false},
        {o + "/api/a%2Fb", true},
        {"ftp://127.0.0.1:8787/api", false},
        {"file:///etc/passwd", false},
        {"//127.0.0.1:8787/api", false},
        {"127.0.0.1:8787/api", false},
        {" http://127.0.0.1:8787/api", false},
        {o + "/api\r\nX-Injected: 1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto admitted = plugins::admit_url(scope, c.url);
        EXPECT_EQ(admitted.has_value(), c.admitted) << c.url;
        if (!c.admitted && !admitted) {
            EXPECT_EQ(admitted.error(), "url not allowed on the configured scope: " + c.url);
        }
    }
}

TEST(HttpScope, DenyEntriesWinAndAnEmptyScopeAdmitsNothing) {
    const std::string o = "http://127.0.0.1:8787";
    Scope scope = service_scope(o);
    scope.deny.push_back(Json{{"url", o + "/api/admin/**"}});
    EXPECT_TRUE(plugins::admit_url(scope, o + "/api/drive/files"));
    EXPECT_FALSE(plugins::admit_url(scope, o + "/api/admin/users"));
    EXPECT_FALSE(plugins::admit_url(Scope{}, o + "/api/drive/files"));
}

struct Received {
    std::string method, path, body;
    httplib::Headers headers;
};

// A loopback server that records what reaches it.
class LoopbackService {
public:
    LoopbackService() {
        server_.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 201;
            res.set_header("Set-Cookie", "theme=dark; Path=/");
            res.set_header("Set-Cookie", "velnor_token=tok%20en; Path=/; HttpOnly");
            res.set_content(R"({"user":{"uid":"u1"}})", "application/json");
        });
        server_.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        // A long body in small pieces; notes when the client stops taking it.
        server_.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            auto started = std::chrono::steady_clock::now();
            res.set_chunked_content_provider("application/octet-stream", [this, started](size_t, httplib::DataSink& sink) {
                {
                    std::unique_lock lock(mutex_);
                    if (released_.wait_for(lock, 20ms, [this] { return release_; })) return false;
                }
                if (std::chrono::steady_clock::now() - started > 15s) {
                    sink.done();
                    return true;
                }
                const std::string piece(1024, 'x');
                if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
                    std::lock_guard lock(mutex_);
                    stream_left_ = true;
                    released_.notify_all();
                    return false;
                }
                return true;
            });
        });
        server_.set_error_handler([](const httplib::Request&, httplib::Response&) {});
        auto any = [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = req.path == "/missing" ? 404 : 200;
            res.set_content("echo:" + req.body, "text/plain");
        };
        server_.Get(".*", any);
        server_.Post(".*", any);
        server_.Put(".*", any);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~LoopbackService() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // True once the client of /stream has gone away mid-body.
    bool stream_left_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return released_.wait_for(lock, limit, [this] { return stream_left_; });
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        std::string body = req.body;
        // Multipart bodies arrive parsed; lay the parts out again to compare them.
        for (const auto& [name, file] : req.files)
            body += "[" + name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "]";
        received_.push_back({req.method, req.path, body, req.headers});
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    bool stream_left_ = false;
    std::vector<Received> received_;
};

class HttpPluginTest : public ::testing::Test {
protected:
    void SetUp() override { plugin->setup(host); }

    // fetch, then fetch_send: the response's metadata, or the first error.
    InvokeResult exchange(Json args) {
        auto rid = call(*plugin, host, request("fetch", std::move(args), service_scope(service.origin())));
        if (!rid) return rid;
        return call(*plugin, host, request("fetch_send", {{"rid", *rid}}));
    }
    std::string body_of(const Json& meta) {
        auto body = call(*plugin, host, request("fetch_read_body", {{"rid", meta["rid"]}}));
        EXPECT_TRUE(body) << text_of(body);
        return body ? plugins::base64_decode((*body)["base64"].get<std::string>()).value_or("?") : "";
    }
    static std::vector<std::string> header_values(const Json& meta, std::string_view name) {
        std::vector<std::string> values;
        for (const auto& pair : meta["headers"])
            if (pair[0] == name) values.push_back(pair[1]);
        return values;
    }

    LoopbackService service;
    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_http_plugin();
};

TEST_F(HttpPluginTest, SendsThePagesHeadersAndKeepsTheServicesCookiesInMemory) {
    const std::string o = service.origin();
    auto login = exchange({{"method", "POST"},
                           {"url", o + "/api/auth/login"},
                           {"headers", {{"Content-Type", "application/json"}, {"Origin", o}, {"Referer", o + "/dashboard/drive"}}},
                           {"body", {{"base64", plugins::base64_encode(R"({"email":"a@b.c"})")}}}});
    ASSERT_TRUE(login) << text_of(login);
    EXPECT_EQ((*login)["status"], 201);
    EXPECT_EQ((*login)["statusText"], "Created");
    EXPECT_EQ(header_values(*login, "set-cookie"),
              (std::vector<std::string>{"theme=dark; Path=/", "velnor_token=tok%20en; Path=/; HttpOnly"}));
    EXPECT_EQ(body_of(*login), R"({"user":{"uid":"u1"}})");

    auto listing = exchange({{"method", "GET"}, {"url", o + "/api/drive/files?parentId=x"}, {"headers", {{"Origin", o}}}});
    ASSERT_TRUE(listing) << text_of(listing);
    EXPECT_EQ(body_of(*listing), "echo:");

    auto seen = service.received();
    ASSERT_EQ(seen.size(), 2u);
    const auto& first = seen[0].headers;
    EXPECT_EQ(seen[0].body, R"({"email":"a@b.c"})");
    EXPECT_EQ(first.find("Origin")->second, o);
    EXPECT_EQ(first.find("Referer")->second, o + "/dashboard/drive");
    EXPECT_EQ(first.find("Content-Type")->second, "application/json");
    EXPECT_EQ(first.find("User-Agent")->second, "VelnorDrive/0.2.2");
    EXPECT_EQ(first.count("Accept"), 0u);
    EXPECT_EQ(first.count("Expect"), 0u);
    EXPECT_EQ(first.count("Cookie"), 0u);
    const auto& second = seen[1].headers;
    ASSERT_EQ(second.count("Cookie"), 1u);
    const std::string cookie = second.find("Cookie")->second;
    EXPECT_NE(cookie.find("velnor_token=tok"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("theme=dark"), std::string::npos) << cookie;
    EXPECT_EQ(second.count("Content-Length"), 0u);
    EXPECT_EQ(seen[1].path, "/api/drive/files");

    // Nothing of the jar reaches the disk, and a new run starts without cookies.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
    PluginPtr next_run = make_http_plugin();
    auto rid = call(*next_run, host, request("fetch", {{"url", o + "/api/drive/files"}}, service_scope(o)));
    ASSERT_TRUE(rid) << text_of(rid);
    ASSERT_TRUE(call(*next_run, host, request("fetch_send", {{"rid", *rid}})));
    EXPECT_EQ(service.received().back().headers.count("Cookie"), 0u);
}

TEST_F(HttpPluginTest, EmptyPostAndPutSayContentLengthZero) {
    for (std::string method : {"POST", "PUT"}) {
        auto meta = exchange({{"method", method}, {"url", service.origin() + "/api/auth/logout"}});
        ASSERT_TRUE(meta) << method << " " << text_of(meta);
        auto seen = service.received().back();
        EXPECT_EQ(seen.method, method);
        ASSERT_EQ(seen.headers.count("Content-Length"), 1u) << method;
        EXPECT_EQ(seen.headers.find("Content-Length")->second, "0");
        EXPECT_EQ(seen.headers.count("Content-Type"), 0u) << method;
    }
}

TEST_F(HttpPluginTest, SendsAMultipartFormWithItsBoundary) {
    Json form = {{{"name", "file"}, {"filename", "a.txt"}, {"base64", plugins::base64_encode(std::string_view("hello\0x", 7))}},
                 {{"name", "parentId"}, {"value", "p1"}}};
    auto meta = exchange({{"method", "POST"}, {"url", service.origin() + "/api/drive/files"}, {"body", {{"form", form}}}});
    ASSERT_TRUE(meta) << text_of(meta);
    auto seen = service.received().back();
    std::string type = seen.headers.find("Content-Type")->second;
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    EXPECT_EQ(seen.body, std::string("[file|a.txt|application/octet-stream|hello\0x", 44) + "][parentId|||p1]");
}

TEST_F(HttpPluginTest, StatusTextIsTheStandardPhrase) {
    auto meta = exchange({{"url", service.origin() + "/missing"}});
    ASSERT_TRUE(meta) << text_of(meta);
    EXPECT_EQ((*meta)["status"], 404);
    EXPECT_EQ((*meta)["statusText"], "Not Found");
}

TEST_F(HttpPluginTest, RefusedUrlsAndBadHeadersNeverReachTheNetwork) {
    const std::string o = service.origin();
    struct Case {
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"url", "http://localhost" + o.substr(o.rfind(':')) + "/api"}}, "url not allowed on the configured scope: "},
        {{{"url", o + "@127.0.0.1/api"}}, "url not allowed on the configured scope: "},
        {{{"url", o + "/api"}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}, "invalid args `headers` for command `fetch`"},
        {{{"url", o + "/api"}, {"method", "GET /x"}}, "invalid args `method` for command `fetch`"},
        {{{"method", "GET"}}, "invalid args `url` for command `fetch`"},
    };
    for (const Case& c : cases) {
        auto result = call(*plugin, host, request("fetch", c.args, service_scope(o)));
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_TRUE(result.error().get<std::string>().starts_with(c.error)) << result.error();
    }
    EXPECT_TRUE(service.received().empty());
}

TEST_F(HttpPluginTest, CancelEndsARequestUnderWay) {
    auto rid = call(*plugin, host, request("fetch", {{"url", service.origin() + "/slow"}}, service_scope(service.origin())));
    ASSERT_TRUE(rid) << text_of(rid);
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto sent = promise->get_future();
    plugin->invoke(host, request("fetch_send", {{"rid", *rid}}), [promise](InvokeResult r) { promise->set_value(r); });
    for (int i = 0; i < 400 && service.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(call(*plugin, host, request("fetch_cancel", {{"rid", *rid}})));
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = sent.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "request cancelled");
    auto gone = call(*plugin, host, request("fetch_read_body", {{"rid", *rid}}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "http: no request with id " + std::to_string(rid->get<int>()));
}

// The page drops a body it no longer wants: the transfer ends there, the
// service sees the connection go, and every wait on the request is answered.
TEST_F(HttpPluginTest, CancellingTheBodyEndsTheTransfer) {
    auto rid = call(*plugin, host, request("fetch", {{"url", service.origin() + "/stream"}}, service_scope(service.origin())));
    ASSERT_TRUE(rid) << text_of(rid);
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto sent = promise->get_future();
    plugin->invoke(host, request("fetch_send", {{"rid", *rid}}), [promise](InvokeResult r) { promise->set_value(r); });
    for (int i = 0; i < 400 && service.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service.received().empty());

    ASSERT_TRUE(call(*plugin, host, request("fetch_cancel_body", {{"rid", *rid}})));
    EXPECT_TRUE(service.stream_left_within(5s)) << "the body kept coming after it was cancelled";
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    auto result = sent.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "request cancelled");
    auto gone = call(*plugin, host, request("fetch_read_body", {{"rid", *rid}}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "http: no request with id " + std::to_string(rid->get<int>()));
}

TEST_F(HttpPluginTest, AnUnreachableServiceIsAnErrorText) {
    const std::string origin = "http://127.0.0.1:9";  // nothing listens on the discard port
    auto rid = call(*plugin, host, request("fetch", {{"url", origin + "/api/x"}}, service_scope(origin)));
    ASSERT_TRUE(rid);
    auto meta = call(*plugin, host, request("fetch_send", {{"rid", *rid}}));
    ASSERT_FALSE(meta);
    EXPECT_TRUE(meta.error().get<std::string>().starts_with("error sending request for url (" + origin + "/api/x)"))
        << meta.error();
}

// The page's requests against the project's test service, with its faults.
class PageRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        plugin->setup(host);
        quick->setup(host);
    }

    InvokeResult exchange(Plugin& http, Json args) {
        auto rid = call(http, host, request("fetch", std::move(args), service_scope(service.base_url())));
        if (!rid) return rid;
        return call(http, host, request("fetch_send", {{"rid", *rid}}));
    }
    std::string files_url() const { return service.base_url() + "/api/drive/files"; }
    std::string bearer() const { return "Bearer " + service.token_for_account(); }

    test_service::TestService service;
    testing::TempDir data;
    testing::TestHost host{data.path()};
    PluginPtr plugin = make_http_plugin();
    // A stall of one second instead of sixty, so that a stalled service is quick to see.
    PluginPtr quick = make_http_plugin(run_file_scope(), plugins::TransferTimeouts{.connect = 5s, .stall = 1s});
};

// Behind a shared front end, a page's own Host would reach other sites; the
// framing headers would let it smuggle a second request.
TEST_F(PageRequestTest, RefusesTheHeadersABrowserForbidsAPageToSet) {
    const std::string prefix = "invalid args `headers` for command `fetch`: ";
    struct Case {
        Json headers;
        std::string error;
    };
    std::vector<Case> cases;
    for (const char* name :
         {"Host", "host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade", "TE", "Trailer",
          "Expect", "Proxy-Authorization", "proxy-connection", "Sec-Fetch-Site", "sec-ch-ua", "Cookie", "Cookie2",
          "Set-Cookie", "Date", "DNT", "Via", "Accept-Charset", "Accept-Encoding", "Access-Control-Request-Method",
          "Access-Control-Request-Headers"})
        cases.push_back({Json::array({{"Origin", service.base_url()}, {name, "other-vhost.example"}}),
                         prefix + "the header " + name + " may not be set by the page"});
    cases.push_back({{{"Host", "other-vhost.example"}}, prefix + "the header Host may not be set by the page"});
    cases.push_back({Json::array({{"X-HTTP-Method-Override", "TRACE"}}),
                     prefix + "the header X-HTTP-Method-Override may not name the method TRACE"});
    cases.push_back({Json::array({{"X-Method-Override", "GET, connect "}}),
                     prefix + "the header X-Method-Override may not name the method connect"});
    cases.push_back({Json::array({{"x-http-method", "Track"}}), prefix + "the header x-http-method may not name the method Track"});
    for (const Case& c : cases) {
        auto result = call(*plugin, host,
                           request("fetch", {{"url", files_url()}, {"headers", c.headers}}, service_scope(service.base_url())));
        ASSERT_FALSE(result) << c.headers.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    for (const char* method : {"TRACE", "connect", "Track"}) {
        auto result = call(*plugin, host, request("fetch", {{"url", files_url()}, {"method", method}}, service_scope(service.base_url())));
        ASSERT_FALSE(result) << method;
        std::string upper(method);
        std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        EXPECT_EQ(result.error(), "invalid args `method` for command `fetch`: " + upper + " may not be sent by the page");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PageRequestTest, ThePagesOwnHeadersGoOutUnchanged) {
    const Json headers = Json::array({{"Origin", "https://drive.velnor.example"},
                                      {"Referer", "https://drive.velnor.example/dashboard/drive"},
                                      {"Authorization", bearer()},
                                      {"Accept", "application/json"},
                                      {"X-HTTP-Method-Override", "PATCH"},
                                      {"Secret", "not a Sec- header"}});
    auto meta = exchange(*plugin, {{"url", files_url()}, {"headers", headers}});
    ASSERT_TRUE(meta) << text_of(meta);
    EXPECT_EQ((*meta)["status"], 200);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& pair : headers)
        EXPECT_EQ(seen[0].header(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair.dump();
    const std::string origin = service.base_url();
    EXPECT_EQ(seen[0].header("Host"), origin.substr(origin.find("//") + 2));
}

// A service that never answers must not leave the page waiting: every way of
// not answering ends in the text the page already knows for an unsent request.
TEST_F(PageRequestTest, AStalledOrBrokenAnswerEndsInTheSendFailure) {
    using test_service::Fault;
    struct Case {
        std::string what;
        Fault fault;
        bool answered;
    };
    const Case cases[] = {
        {"no byte for longer than the stall limit", {.method = "GET", .path_prefix = "/api/drive/files", .delay = 4s}, false},
        {"connection dropped", {.method = "GET", .path_prefix = "/api/drive/files", .drop_connection = true}, false},
        {"body cut short",
         {.method = "GET", .path_prefix = "/api/drive/files", .status = 200, .body = R"({"files":[]})", .truncate_body = true},
         false},
        {"slow but within the limit", {.method = "GET", .path_prefix = "/api/drive/files", .delay = 300ms}, true},
    };
    for (const Case& c : cases) {
        service.clear_faults();
        service.inject(c.fault);
        auto meta = exchange(*quick, {{"url", files_url()}, {"headers", Json::array({{"Authorization", bearer()}})}});
        if (c.answered) {
            ASSERT_TRUE(meta) << c.what << ": " << text_of(meta);
            EXPECT_EQ((*meta)["status"], 200) << c.what;
        } else {
            ASSERT_FALSE(meta) << c.what << ": " << text_of(meta);
            EXPECT_TRUE(meta.error().get<std::string>().starts_with("error sending request for url (" + files_url() + ")"))
                << c.what << ": " << meta.error();
        }
    }
}

// Both of the page's waits on one stalled request (its head and its body)
// end with the send failure, not only the first one.
TEST_F(PageRequestTest, EveryWaiterOfAStalledRequestIsAnswered) {
    service.inject({.method = "GET", .path_prefix = "/api/drive/files", .delay = 4s});
    auto rid = call(*quick, host, request("fetch", {{"url", files_url()}}, service_scope(service.base_url())));
    ASSERT_TRUE(rid) << text_of(rid);
    ASSERT_TRUE(service.wait_for_requests([](const auto& log) { return !log.empty(); }));
    std::vector<std::future<InvokeResult>> waits;
    for (const char* command : {"fetch_send", "fetch_read_body"}) {
        auto promise = std::make_shared<std::promise<InvokeResult>>();
        waits.push_back(promise->get_future());
        quick->invoke(host, request(command, {{"rid", *rid}}), [promise](InvokeResult r) { promise->set_value(std::move(r)); });
    }
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
        auto result = wait.get();
        ASSERT_FALSE(result) << text_of(result);
        EXPECT_TRUE(result.error().get<std::string>().starts_with("error sending request for url (" + files_url() + ")"))
            << result.error();
    }
}

}  // namespace
}  // namespace velnor::fw
