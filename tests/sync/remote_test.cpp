// The engine's requests against the test service over real loopback HTTP:
// what arrives on the wire, and every error text.
#include "src/sync/remote.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

using test_service::Fault;
using test_service::ReceivedRequest;
using test_service::TestService;

// A loopback port that nothing listens on.
int closed_port() {
    // The socket is bound to port 0 on loopback, so the kernel picks a free port. It is read back
    // with getsockname and then closed without listening, so a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A loopback server for the faults the test service does not make. Each
// connection is read up to the end of its request head, then handed to
// `answer`; it is closed after.
class RawServer {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads that port back;
    // `port_` is set before the thread starts, so `base_url()` works as soon as the constructor
    // returns.
    explicit RawServer(std::function<void(int, const std::atomic<bool>&)> answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, so `serve` sees `answer_`, `listener_` and `port_` already set.
        thread_ = std::thread([this] { serve(); });
    }
    // `stopping_` is set before the join, because both the serve loop and `stall_after_head` run
    // until they see it. The listener is closed only after the join, since `serve` polls and
    // accepts on it until it returns.
    ~RawServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // This counts accepted connections. It is read on the test thread while the server thread
    // increments it, which is why it is atomic.
    int connections() const { return connections_; }

    // Answers: a reset (RST, no byte of an answer), and a head that promises a body which stalls.
    static void reset(int fd, const std::atomic<bool>&) {
        // With SO_LINGER on and a zero timeout, the close that `serve` makes after `answer`
        // returns aborts the connection with a reset instead of an orderly shutdown.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    static void stall_after_head(int fd, const std::atomic<bool>& stopping) {
        // Content-Length says 100, but only the one byte "{" follows, so the client has the head
        // and then waits for 99 more bytes that never come.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
        (void)!::write(fd, head.data(), head.size());
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    // Serves connections one at a time. Each poll waits at most 20 ms, so the stop flag is checked
    // about that often even when no client connects.
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::string head;
            char buffer[4096];
            // Reading stops at the blank line that ends the head, at end of stream or error, or on
            // stop. Any request body is left unread, and the head is never inspected.
            while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 20) <= 0) continue;
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                // Zero means the peer closed; a negative value is a read error. Either way the
                // answer is still called with what was read.
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            answer_(fd, stopping_);
            ::close(fd);
        }
    }

    // This is handed the accepted socket and the stop flag. `serve` closes the socket after it
    // returns.
    std::function<void(int, const std::atomic<bool>&)> answer_;
    int listener_ = -1;
    int port_ = 0;
    // Shared between the test thread (the destructor) and the server thread, including the
    // stalling answer.
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

// Returns the index of the first header name equal to `name`, or the number of names when none
// matches. A missing header therefore compares greater than every present one.
std::ptrdiff_t position(const ReceivedRequest& request, std::string_view name) {
    auto names = request.header_names();
    return std::find(names.begin(), names.end(), name) - names.begin();
}

// Quotes in a part's file name travel as %22.
std::string escaped_name(const std::string& name) { return std::regex_replace(name, std::regex("\""), "%22"); }

// Each test gets a freshly started test service and an account made from its base URL and a token
// it issues.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT inside SetUp stops the test before any request is made if the service cannot
        // start.
        ASSERT_TRUE(service.start());
        account = {service.base_url(), service.token_for_account()};
    }

    // Records a failure unless exactly one request was logged. On an empty log it returns an empty
    // request rather than touching `back()`.
    ReceivedRequest only_request() {
        auto log = service.requests();
        EXPECT_EQ(log.size(), 1u);
        return log.empty() ? ReceivedRequest{} : log.back();
    }

    // These are the headers every authenticated API call carries. Origin and Referer are built
    // from `api_base` by plain concatenation, and the three must arrive in the order
    // Authorization, Origin, Referer.
    void expect_service_headers(const ReceivedRequest& request) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + account.token);
        EXPECT_EQ(request.header("Origin"), account.api_base);
        EXPECT_EQ(request.header("Referer"), account.api_base + "/dashboard/drive");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_LT(position(request, "Authorization"), position(request, "Origin"));
        EXPECT_LT(position(request, "Origin"), position(request, "Referer"));
    }

    TestService service;
    ServiceAccount account;
};

// Only ASCII letters, digits and "-._~" pass through unchanged. Every other byte becomes %XX in
// upper-case hex, one escape per byte: "a b/c" gives a%20b%2Fc, and a two-byte sequence gives two
// escapes.
TEST(PercentEncode, EscapesAllButTheUnreservedBytes) {
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"!*'()", "%21%2A%27%28%29"},
        {"%+&=?#", "%25%2B%26%3D%3F%23"},
        {std::string("\x00\xFF", 2), "%00%FF"},
    };
    // The input is added to the message of a failing case.
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

// One folder and one file are added at the root (parent ""). The listing returns both entries, the
// folder first, with the file's size as the string "5", the byte count of "hello".
TEST_F(RemoteTest, ListingCarriesTheServiceHeadersAndReadsTheEntries) {
    auto folder = service.add_folder("", "Docs");
    service.add_file("", "a.txt", "hello", "text/plain");

    // With no parent uid the request target carries no query at all (see the target check below).
    auto files = list_remote_folder(account, std::nullopt);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].uid, folder);
    EXPECT_TRUE((*files)[0].is_folder());
    EXPECT_EQ((*files)[1].name, "a.txt");
    EXPECT_EQ((*files)[1].size, "5");

    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/drive/files");
    expect_service_headers(request);
    // A GET carries neither a body type nor a cookie.
    EXPECT_FALSE(request.header("Content-Type"));
    EXPECT_FALSE(request.header("Cookie"));
}

// The uid is percent-encoded as the value of parentId. An empty uid still sends "?parentId=" with
// nothing after it, which differs from a missing uid, which sends no query.
TEST_F(RemoteTest, ParentUidGoesIntoTheQueryPercentEncoded) {
    struct Case {
        std::string uid, target;
    } cases[] = {
        {"a b/c", "/api/drive/files?parentId=a%20b%2Fc"},
        {"\xC3\xA9", "/api/drive/files?parentId=%C3%A9"},
        {"", "/api/drive/files?parentId="},
    };
    for (const auto& c : cases) {
        // A folder is registered under that uid so that listing it succeeds. The empty uid needs
        // none.
        if (!c.uid.empty()) service.add_folder("", "F" + c.uid, c.uid);
        // The log is cleared on every pass so that `only_request` sees just this iteration's
        // request.
        service.clear_requests();
        auto files = list_remote_folder(account, c.uid);
        EXPECT_TRUE(files) << c.uid << ": " << files.error();
        EXPECT_EQ(only_request().target, c.target);
    }
}

// No slash is trimmed when the base is joined with a path. A base ending in "/" yields
// "//api/drive/files" and a Referer with "//dashboard/drive", and the service answers that target
// with 404.
TEST_F(RemoteTest, AddressesAreJoinedAsTheyStand) {
    account.api_base += "/";
    auto files = list_remote_folder(account, std::nullopt);
    auto request = only_request();
    EXPECT_EQ(request.target, "//api/drive/files");
    EXPECT_EQ(request.header("Origin"), service.base_url() + "/");
    EXPECT_EQ(request.header("Referer"), service.base_url() + "//dashboard/drive");
    ASSERT_FALSE(files);
    // A non-2xx answer reads "<op> <code> <reason phrase>: <body>".
    EXPECT_EQ(files.error(), R"(list 404 Not Found: {"error":"Risorsa non trovata"})");
}

// Each case injects one fault on the listing path and checks the whole error text. The cases cover
// non-2xx answers, 200 answers that cannot be decoded, bodies cut short, dropped connections and
// redirects.
TEST_F(RemoteTest, ListingErrorTexts) {
    // Here size is a JSON number rather than a string, which the decoder rejects (see the "200
    // numeric size" case).
    const std::string numeric_size =
        R"({"files":[{"uid":"u","name":"n","type":"file","size":1024,"version":1,"updatedAt":"t"}]})";
    struct Case {
        const char* what;
        Fault fault;
        std::string error;
    } cases[] = {
        {"404 with body", {.status = 404, .body = R"({"error":"Cartella non trovata"})"},
         R"(list 404 Not Found: {"error":"Cartella non trovata"})"},
        {"404 without body", {.status = 404, .body = ""}, "list 404 Not Found: "},
        {"code without phrase", {.status = 599, .body = "x", .content_type = "text/plain"},
         "list 599 <unknown status code>: x"},
        {"latin-1 body", {.status = 500, .body = "gi\xE0", .content_type = "text/plain; charset=ISO-8859-1"},
         "list 500 Internal Server Error: gi\xC3\xA0"},
        {"invalid UTF-8 body", {.status = 502, .body = "a\xFF" "b", .content_type = "text/plain"},
         "list 502 Bad Gateway: a\xEF\xBF\xBD" "b"},
        {"200 not JSON", {.status = 200, .body = "<html>", .content_type = "text/html"},
         "list json: error decoding response body"},
        {"200 numeric size", {.status = 200, .body = numeric_size}, "list json: error decoding response body"},
        {"200 empty", {.status = 200, .body = ""}, "list json: error decoding response body"},
        {"dropped connection", {.drop_connection = true},
         "list http: error sending request for url (" + service.base_url() + "/api/drive/files)"},
        {"404 body cut short", {.status = 404, .body = "partial", .truncate_body = true}, "list 404 Not Found: "},
        {"200 body cut short", {.status = 200, .body = R"({"files":[]})", .truncate_body = true},
         "list json: request or response body error"},
        {"endless redirects", {.status = 302, .headers = {{"Location", "/api/drive/files"}}, .count = 50},
         "list http: error following redirect for url (" + service.base_url() + "/api/drive/files)"},
        {"redirect to another scheme", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}},
         "list http: error following redirect for url (ftp://127.0.0.1/x)"},
    };
    for (auto& c : cases) {
        // The prefix is set here rather than in every case. The faults are cleared after each
        // call, so a fault with a count above one cannot reach the next case.
        c.fault.path_prefix = "/api/drive/files";
        service.inject(c.fault);
        auto files = list_remote_folder(account, std::nullopt);
        service.clear_faults();
        ASSERT_FALSE(files) << c.what;
        EXPECT_EQ(files.error(), c.error) << c.what;
    }
}

// What the retry and the folder cache decide on travels beside the text,
// from where the failure arose; the text is never read back.
TEST_F(RemoteTest, ErrorsCarryTheirKindAndStatus) {
    using base::ErrorKind;
    // Taken once, before the table, so the refused-connection account and its expected text use
    // the same port.
    const int port = closed_port();
    struct Case {
        const char* what;
        Fault fault;
        ServiceAccount account;  // empty: the service's
        ErrorKind kind;
        // Zero where no HTTP status was received.
        long status;
    } cases[] = {
        {"503", {.status = 503, .body = "busy", .content_type = "text/plain"}, {}, ErrorKind::http_status, 503},
        {"404", {.status = 404, .body = ""}, {}, ErrorKind::http_status, 404},
        {"400", {.status = 400, .body = R"({"error":"no"})"}, {}, ErrorKind::http_status, 400},
        {"302 without Location", {.status = 302, .body = ""}, {}, ErrorKind::http_status, 302},
        {"404 body cut short", {.status = 404, .body = "partial", .truncate_body = true}, {}, ErrorKind::http_status, 404},
        {"dropped connection", {.drop_connection = true}, {}, ErrorKind::network, 0},
        {"refused connection", {}, {"http://127.0.0.1:" + std::to_string(port), "t"}, ErrorKind::network, 0},
        {"endless redirects", {.status = 302, .headers = {{"Location", "/api/drive/files"}}, .count = 50}, {},
         ErrorKind::redirect, 0},
        {"200 not JSON", {.status = 200, .body = "<html>", .content_type = "text/html"}, {}, ErrorKind::bad_data, 0},
        {"200 body cut short", {.status = 200, .body = R"({"files":[]})", .truncate_body = true}, {},
         ErrorKind::bad_data, 0},
        {"no URL", {}, {"not a url", "t"}, ErrorKind::bad_request, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault.path_prefix = "/api/drive/files";
        // Only the cases that use the service's account inject a fault. The refused and unparsable
        // addresses never reach the service.
        if (c.account.api_base.empty()) {
            c.account = account;
            service.inject(c.fault);
        }
        auto files = list_remote_folder(c.account, std::nullopt);
        service.clear_faults();
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().kind(), c.kind) << files.error();
        EXPECT_EQ(files.error().status(), c.status) << files.error();
        // None of these failures carries an operating-system error code.
        EXPECT_EQ(files.error().os_error(), 0) << files.error();
    }
}

// Failures that are decided before or while sending. A refused connection gives a send error
// naming the URL. A bad address, a non-HTTP scheme, or a line feed or NUL in the token or origin
// gives a builder error. No case reaches the service.
TEST_F(RemoteTest, RequestsThatCannotBeBuiltOrSentFailAtSending) {
    int port = closed_port();
    struct Case {
        const char* what;
        ServiceAccount account;
        std::string error;
    } cases[] = {
        {"refused connection", {"http://127.0.0.1:" + std::to_string(port), "t"},
         "list http: error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/api/drive/files)"},
        {"no URL", {"not a url", "t"}, "list http: builder error"},
        {"broken host", {"http://[::1", "t"}, "list http: builder error"},
        {"other scheme", {"ftp://127.0.0.1", "t"}, "list http: builder error"},
        {"token with a line feed", {service.base_url(), "abc\nX-Evil: 1"}, "list http: builder error"},
        // Neither the address (curl would cut it at the NUL) nor the Origin header can hold it.
        {"NUL in the origin", {service.base_url() + std::string("\0.evil", 6), "t"}, "list http: builder error"},
        {"token with a NUL", {service.base_url(), std::string("abc\0def", 7)}, "list http: builder error"},
    };
    for (const auto& c : cases) {
        auto files = list_remote_folder(c.account, std::nullopt);
        ASSERT_FALSE(files) << c.what;
        EXPECT_EQ(files.error(), c.error) << c.what;
    }
    EXPECT_TRUE(service.requests().empty());

    // "::" is not a URL, so creation fails when the request is built, with the "mkdir" prefix.
    auto folder = create_remote_folder({"::", "t"}, "x", std::nullopt);
    EXPECT_EQ(folder.error(), "mkdir http: builder error");
    // A send error of an upload carries no operation prefix, unlike listing and creation.
    auto upload = upload_remote_file({"http://127.0.0.1:" + std::to_string(port), "t"}, "x", "a.txt", "txt",
                                     std::nullopt);
    EXPECT_EQ(upload.error(),
              "http: error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/api/drive/files)");
}

// Downloading takes two requests on one client. The detail request, with the service headers,
// yields a URL under /content/. The content request is a plain GET without credentials. The bytes,
// including a NUL and 0xFF, come back unchanged.
TEST_F(RemoteTest, DownloadFetchesTheDetailThenThePlainContent) {
    auto folder = service.add_folder("", "D");
    auto file = service.add_file(folder, "b.bin", std::string("\x00\x01\xFF", 3));
    HttpClient client;

    auto url = fetch_file_detail(account, client, file);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->starts_with(service.base_url() + "/content/"));
    auto content = download_content(client, *url);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, std::string("\x00\x01\xFF", 3));

    auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/drive/files/" + file);
    expect_service_headers(log[0]);
    const auto& plain = log[1];
    // The content URL starts with the service's base URL (checked above), so removing that base
    // leaves the request target.
    EXPECT_EQ(plain.target, url->substr(service.base_url().size()));
    EXPECT_EQ(plain.header("Accept"), "*/*");
    for (const char* absent : {"Authorization", "Origin", "Referer", "Cookie", "Content-Type"})
        EXPECT_FALSE(plain.header(absent)) << absent;
}

// A folder's detail has a null downloadUrl, and a detail without that field fails the same way. A
// detail that has only downloadUrl fails to decode. An unknown uid gives 404 and a stale token
// gives 401.
TEST_F(RemoteTest, DetailAndContentErrorTexts) {
    auto file = service.add_file("", "c.txt", "c");
    auto folder = service.add_folder("", "F");
    const std::string detail_path = "/api/drive/files/" + file;
    HttpClient client;

    EXPECT_EQ(fetch_file_detail(account, client, folder).error(), "no downloadUrl");  // folders have it null
    service.inject({.path_prefix = detail_path, .status = 200,
                    .body = R"({"uid":"u","name":"n","type":"file","version":1,"updatedAt":"t","size":"1"})"});
    EXPECT_EQ(fetch_file_detail(account, client, file).error(), "no downloadUrl");
    service.inject({.path_prefix = detail_path, .status = 200, .body = R"({"downloadUrl":"http://x"})"});
    EXPECT_EQ(fetch_file_detail(account, client, file).error(), "detail json: error decoding response body");
    EXPECT_EQ(fetch_file_detail(account, client, "missing").error(),
              R"(detail 404 Not Found: {"error":"File non trovato"})");
    // The 401 comes from the service itself, so the fault injected just before was used up by the
    // preceding call on this same path.
    EXPECT_EQ(fetch_file_detail({service.base_url(), "stale"}, client, file).error(),
              R"(detail 401 Unauthorized: {"error":"Non autorizzato"})");

    auto url = fetch_file_detail(account, client, file);
    ASSERT_TRUE(url);
    service.inject({.path_prefix = "/content/", .status = 403, .body = "denied", .content_type = "text/plain"});
    auto refused = download_content(client, *url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "dl 403 Forbidden: denied");
    service.inject({.path_prefix = "/content/", .status = 200, .body = "half", .truncate_body = true});
    // A content body cut short reads "dl body:", not the "json:" of the listing.
    EXPECT_EQ(download_content(client, *url).error(), "dl body: request or response body error");
    service.inject({.path_prefix = "/content/", .drop_connection = true});
    EXPECT_EQ(download_content(client, *url).error(), "dl http: error sending request for url (" + *url + ")");
    EXPECT_EQ(download_content(client, "no url").error(), "dl http: builder error");
    service.clear_requests();
    // The NUL would cut the address before "/../other", so the URL is refused and nothing is sent,
    // as the empty log below checks.
    EXPECT_EQ(download_content(client, *url + std::string("\0/../other", 10)).error(), "dl http: builder error");
    EXPECT_TRUE(service.requests().empty());
}

// Every uid here would change the detail address if it were spliced in as it is: by a NUL, a path
// or dot segment, a query, a fragment, a percent escape, a backslash, a control byte, or
// emptiness. Each one fails at building and sends nothing.
TEST_F(RemoteTest, UidThatWouldChangeTheDetailAddressIsNotSent) {
    auto other = service.add_file("", "other.txt", "someone else's");
    auto folder = service.add_folder("", "F");
    const std::string cases[] = {
        other + std::string("\0", 1) + "mine",  // the address cut at the NUL is the other file's
        other + std::string(1, '\0'),
        folder + "/../" + other,
        other + "?x=1",
        other + "#frag",
        "%69tm1",
        "a\\b",
        "a\nb",
        std::string("a\x7F", 2),
        "..",
        ".",
        "",
    };
    HttpClient client;
    for (const auto& uid : cases) {
        service.clear_requests();
        auto url = fetch_file_detail(account, client, uid);
        // gtest streams this message only when the assertion fails, that is, only when `url` holds
        // a value, so `*url` is read only then.
        ASSERT_FALSE(url) << uid << " fetched " << *url;
        EXPECT_EQ(url.error(), "detail http: builder error") << uid;
        EXPECT_TRUE(service.requests().empty()) << uid;
    }
}

// For each of the five redirect statuses, the content, listing and detail requests are each sent
// to a server that resets the connection. The result is a send error naming the redirect target: 5
// statuses × 3 requests gives at least 15 connections.
TEST_F(RemoteTest, RedirectToAConnectionThatResetsIsASendError) {
    RawServer resetting(RawServer::reset);
    const std::string target = resetting.base_url() + "/moved";
    auto file = service.add_file("", "r.txt", "r");
    HttpClient client;
    // The download URL is fetched before any fault is injected.
    auto url = fetch_file_detail(account, client, file);
    ASSERT_TRUE(url) << url.error();

    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        const Fault redirect{.status = status, .body = "moved", .content_type = "text/plain",
                             .headers = {{"Location", target}}};
        // The three copies differ only in their path prefix. The listing fault's prefix also
        // matches the detail path, but the listing call uses it up before the detail fault is
        // injected.
        Fault to_content = redirect, to_listing = redirect, to_detail = redirect;
        to_content.path_prefix = "/content/";
        service.inject(to_content);
        EXPECT_EQ(download_content(client, *url).error(), "dl http: error sending request for url (" + target + ")");
        to_listing.path_prefix = "/api/drive/files";
        service.inject(to_listing);
        EXPECT_EQ(list_remote_folder(account, std::nullopt).error(),
                  "list http: error sending request for url (" + target + ")");
        to_detail.path_prefix = "/api/drive/files/";
        service.inject(to_detail);
        EXPECT_EQ(fetch_file_detail(account, client, file).error(),
                  "detail http: error sending request for url (" + target + ")");
    }
    EXPECT_GE(resetting.connections(), 15);
}

// The raw server sends a head promising 100 bytes and then stalls. A stall timeout of 1000 ms
// without a byte, and a total limit of 300 ms, both end as the same send error.
TEST_F(RemoteTest, StallAfterTheAnswerHeadIsASendErrorOfTimeOut) {
    RawServer stalling(RawServer::stall_after_head);
    const ServiceAccount slow{stalling.base_url(), "t"};
    const struct {
        const char* what;
        HttpTimeouts timeouts;
    } cases[] = {
        {"no byte for the stall time", {.stall = std::chrono::milliseconds(1000)}},
        {"the whole exchange too long", {.total = std::chrono::milliseconds(300)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each request gets its own client built with the case's timeouts.
        HttpClient content_client(c.timeouts);
        EXPECT_EQ(download_content(content_client, stalling.base_url() + "/c").error(),
                  "dl http: error sending request for url (" + stalling.base_url() + "/c)");
        HttpClient detail_client(c.timeouts);
        EXPECT_EQ(fetch_file_detail(slow, detail_client, "u1").error(),
                  "detail http: error sending request for url (" + stalling.base_url() + "/api/drive/files/u1)");
    }
}

// The service holds its answer for 400 ms while the client allows 100 ms in total, so the request
// ends as a send error naming the URL.
TEST_F(RemoteTest, SlowAnswerEndsAsASendError) {
    auto file = service.add_file("", "slow.txt", "s");
    service.inject({.path_prefix = "/api/drive/files/", .delay = std::chrono::milliseconds(400)});
    HttpClient client({.total = std::chrono::milliseconds(100)});
    EXPECT_EQ(fetch_file_detail(account, client, file).error(),
              "detail http: error sending request for url (" + service.base_url() + "/api/drive/files/" + file + ")");
}

// The JSON body escapes the quotes in the name. parentId is null for no parent, "" for an empty
// one, and the uid otherwise. The service stores "" as the parent in both of the first two cases.
TEST_F(RemoteTest, FolderCreationSendsItsJsonBody) {
    auto parent = service.add_folder("", "P");
    struct Case {
        std::optional<std::string> parent_uid;
        std::string body;
    } cases[] = {
        {std::nullopt, R"({"name":"Nuova \"x\"","parentId":null})"},
        {"", R"({"name":"Nuova \"x\"","parentId":""})"},
        {parent, R"({"name":"Nuova \"x\"","parentId":")" + parent + "\"}"},
    };
    for (const auto& c : cases) {
        service.clear_requests();
        auto uid = create_remote_folder(account, "Nuova \"x\"", c.parent_uid);
        ASSERT_TRUE(uid) << uid.error();
        auto made = service.item(*uid);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->parent_uid, c.parent_uid.value_or(""));
        auto request = only_request();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/drive/files");
        EXPECT_EQ(request.body, c.body);
        expect_service_headers(request);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Content-Type follows the three service headers.
        EXPECT_LT(position(request, "Referer"), position(request, "Content-Type"));
    }
}

// Each fault covers two POSTs: the folder creation and then the upload. A string uid succeeds. A
// non-string uid, an array or null succeeds with an empty uid. An empty body or trailing bytes
// fail to decode, and 1e400 in another field is still accepted.
TEST_F(RemoteTest, CreationAndUploadAnswers) {
    struct Case {
        Fault fault;
        std::expected<std::string, std::string> mkdir, upload;
    } cases[] = {
        {{.status = 201, .body = R"({"uid":"abc"})"}, "abc", "abc"},
        {{.status = 200, .body = R"({"uid":7})"}, "", ""},
        {{.status = 200, .body = "[]"}, "", ""},
        {{.status = 200, .body = "null"}, "", ""},
        {{.status = 200, .body = ""}, std::unexpected("mkdir json: error decoding response body"),
         std::unexpected("json: error decoding response body")},
        {{.status = 500, .body = "boom", .content_type = "text/plain"},
         std::unexpected("mkdir 500 Internal Server Error: boom"),
         std::unexpected("upload 500 Internal Server Error: boom")},
        {{.drop_connection = true},
         std::unexpected("mkdir http: error sending request for url (" + service.base_url() + "/api/drive/files)"),
         std::unexpected("http: error sending request for url (" + service.base_url() + "/api/drive/files)")},
        {{.status = 201, .body = R"({"uid":"abc","quota":1e400})"}, "abc", "abc"},
        {{.status = 201, .body = R"({"uid":"abc"})" + std::string("\0junk", 5)},
         std::unexpected("mkdir json: error decoding response body"), std::unexpected("json: error decoding response body")},
        // The answer is a redirect that would need the body sent again: the client stops.
        {{.status = 307, .headers = {{"Location", "/api/drive/files"}}},
         std::unexpected("mkdir http: error following redirect for url (" + service.base_url() + "/api/drive/files)"),
         std::unexpected("http: error following redirect for url (" + service.base_url() + "/api/drive/files)")},
        {{.status = 308, .headers = {{"Location", "/elsewhere"}}},
         std::unexpected("mkdir http: error following redirect for url (" + service.base_url() + "/elsewhere)"),
         std::unexpected("http: error following redirect for url (" + service.base_url() + "/elsewhere)")},
    };
    for (auto& c : cases) {
        // The POST method, the prefix and a count of 2 make the one fault serve both calls in this
        // iteration.
        c.fault.method = "POST";
        c.fault.path_prefix = "/api/drive/files";
        c.fault.count = 2;
        service.inject(c.fault);
        EXPECT_EQ(create_remote_folder(account, "F", std::nullopt), c.mkdir) << c.fault.body;
        auto uploaded = upload_remote_file(account, "x", "f.txt", "txt", std::nullopt);
        using Uid = std::expected<std::string, std::string>;
        // The upload result is turned into the same expected type as the table, so one comparison
        // checks both the uid and the error text.
        EXPECT_EQ(uploaded ? Uid(uploaded->uid) : Uid(std::unexpected(uploaded.error())), c.upload) << c.fault.body;
    }
}

// The upload is one multipart form. The file part escapes quotes in the file name as %22, and its
// Content-Type comes from the extension, with or without a leading dot and in any case. An
// extension that is missing, unknown, or not valid UTF-8 gives application/octet-stream. A
// parentId part is added whenever a parent uid is given, even an empty one.
TEST_F(RemoteTest, UploadSendsAMultipartFormWithItsOwnBoundary) {
    auto parent = service.add_folder("", "Up");
    struct Case {
        std::string name;
        std::optional<std::string> extension;
        std::optional<std::string> parent_uid;
        std::string content_type;
    } cases[] = {
        {"notes.txt", "txt", parent, "text/plain"},
        {"photo.JPG", ".JPG", std::nullopt, "image/jpeg"},
        {"Makefile", std::nullopt, "", "application/octet-stream"},
        {"odd.zzqx", "zzqx", std::nullopt, "application/octet-stream"},
        {"bad.\xEF\xBF\xBD", "\xFF", std::nullopt, "application/octet-stream"},
        {"caff\xC3\xA8 \"e\" t\xC3\xA8.md", "md", std::nullopt, "text/markdown"},
    };
    // The boundary is four groups of 16 lower-case hex digits joined by "-". The whole group is
    // captured so the expected body can be rebuilt with it.
    const std::regex boundary_form("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})");
    for (const auto& c : cases) {
        service.clear_requests();
        // The content ends with "\r\n--" and a NUL, built with an explicit length of 5 so the NUL
        // is kept. Bytes that look like a boundary start must pass through the form unchanged.
        std::string content = "data of " + c.name + std::string("\r\n--\x00", 5);
        auto uploaded = upload_remote_file(account, content, c.name, c.extension, c.parent_uid);
        ASSERT_TRUE(uploaded) << c.name << ": " << uploaded.error();
        auto stored = service.item(uploaded->uid);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->content, content);
        EXPECT_EQ(stored->name, c.name);
        EXPECT_EQ(stored->mime_type, c.content_type) << c.name;
        EXPECT_EQ(stored->parent_uid, c.parent_uid.value_or(""));

        auto request = only_request();
        expect_service_headers(request);
        std::smatch match;
        auto type = request.header("Content-Type").value_or("");
        ASSERT_TRUE(std::regex_match(type, match, boundary_form)) << type;
        EXPECT_LT(position(request, "Referer"), position(request, "Content-Type"));
        const std::string boundary = match[1];
        std::string expected = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"" + escaped_name(c.name) + "\"\r\n" +
                               "Content-Type: " + c.content_type + "\r\n\r\n" + content + "\r\n";
        if (c.parent_uid)
            expected += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\n" +
                        *c.parent_uid + "\r\n";
        expected += "--" + boundary + "--\r\n";
        EXPECT_EQ(request.body, expected) << c.name;
    }
}

// Eight threads each upload a 2000-byte file and then list the root, all at once. Every pair must
// succeed, and the service must end up holding exactly eight files.
TEST_F(RemoteTest, RequestsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value so that each thread uploads its own file name.
        threads.emplace_back([&, i] {
            auto uid = upload_remote_file(account, std::string(2000, 'x'), "f" + std::to_string(i) + ".txt", "txt",
                                          std::nullopt);
            auto files = list_remote_folder(account, std::nullopt);
            if (uid && files) ++succeeded;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, 8);
    EXPECT_EQ(service.files().size(), 8u);
}

}  // namespace
}  // namespace velnor::sync
