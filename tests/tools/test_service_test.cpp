// The test service over real loopback HTTP, spoken to with plain libcurl.
#include "tools/test_service/test_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

namespace velnor::test_service {
namespace {

using nlohmann::json;

// Outcome of one request: code is libcurl's transfer result, so transport failures such as a
// dropped connection show up here, while status is the HTTP code and stays 0 when no response line
// arrived.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // Trimmed of CR/LF and kept in arrival order; libcurl also passes the status line, so that is
    // the first entry.
    std::vector<std::string> headers;  // response header lines

    // Parsing with exceptions off yields a discarded value for a malformed or empty body instead
    // of throwing from the parse itself.
    json json_body() const { return json::parse(body, nullptr, false); }
    // Case-insensitive prefix match over whole lines, returning the first full line that matches
    // or "" when none does; e.g. "set-cookie: velnor_token=" matches "Set-Cookie:
    // velnor_token=abc; Path=/" and returns that entire line.
    std::string header(std::string_view prefix) const {
        for (const auto& line : headers)
            if (line.size() >= prefix.size() &&
                strncasecmp(line.c_str(), std::string(prefix).c_str(), prefix.size()) == 0)
                return line;
        return "";
    }
};

// One multipart field; a non-empty filename makes libcurl send it as a file upload, otherwise it
// goes as a plain field such as parentId.
struct Part {
    std::string name;
    std::string data;
    std::string filename;  // "" for a text part
};

// A request to make; form and body are meant as alternatives, and send decides from them whether
// any body goes out.
struct Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;
    // When set, it is sent as the raw body whatever the method, even with GET.
    std::optional<std::string> body;
    std::vector<Part> form;
};

// Write callback: appends each body chunk to the string given through CURLOPT_WRITEDATA; returning
// the full byte count tells libcurl the chunk was taken, and any other value would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers; stripping CR/LF turns that blank line into "", which is then dropped.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * count;
}

// Makes one blocking request on a fresh easy handle; the three unique_ptrs free the handle, header
// list and mime tree on return, so all of them outlive curl_easy_perform as libcurl requires.
Reply send(const Call& call) {
    Reply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
    // The list is released into curl_slist_append and the returned head re-owned, so reset never
    // frees a list that append has just extended.
    for (const auto& h : call.headers) list.reset(curl_slist_append(list.release(), h.c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_URL, call.url.c_str());
    // Only the method word is replaced; whether a body goes out is decided by the POSTFIELDS and
    // MIMEPOST options set below.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    // A 10 s cap makes a hung or stalled service fail the test instead of blocking it.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
    // Like every real client, a bodiless POST says Content-Length: 0.
    std::string body = call.body.value_or("");
    // POSTFIELDS does not copy, hence the local string that lives until perform. Trace: logout is
    // POST with no body and no form, so this is true and sends "" of size 0; a plain GET with no
    // body sets nothing.
    if (call.body || (call.method != "GET" && call.form.empty())) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        // An explicit size avoids strlen, so bodies containing NUL bytes go out whole.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!call.form.empty()) {
        // The mime tree is bound to this handle; each part's data is copied by curl_mime_data, so
        // the Call may change afterwards.
        mime.reset(curl_mime_init(curl.get()));
        for (const auto& part : call.form) {
            auto* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
        }
        curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    }
    // The result is kept even on failure so tests can assert codes like CURLE_GOT_NOTHING or
    // CURLE_PARTIAL_FILE.
    reply.code = curl_easy_perform(curl.get());
    // Read after perform; whatever status line arrived is reported even if the body was later cut.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Every test gets its own freshly started service; an ASSERT failing in SetUp stops the test body
// from running.
class TestServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }
    std::string bearer() const { return "Authorization: Bearer " + service.token_for_account(); }

    // The query is appended raw, leading '?' included, so "" lists without any parentId.
    Reply list(const std::string& query = "") {
        return send({.url = url("/api/drive/files" + query), .headers = {bearer()}});
    }

    TestService service;
};

// A wrong password gives 401 with a JSON error and no cookie; the right one sets velnor_token,
// which opens the drive as a bearer token or as a cookie until logout revokes it.
TEST_F(TestServiceTest, SignInSetsTheSessionCookieThatOpensTheDrive) {
    auto wrong = send({.method = "POST", .url = url("/api/auth/login"),
                       .headers = {"Content-Type: application/json"},
                       .body = R"({"email":"demo@velnor.test","password":"nope"})"});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(wrong.json_body()["error"].is_string());
    EXPECT_EQ(wrong.header("set-cookie"), "");

    auto right = send({.method = "POST", .url = url("/api/auth/login"),
                       .headers = {"Content-Type: application/json"},
                       .body = json{{"email", "demo@velnor.test"}, {"password", "demo-password"}}.dump()});
    ASSERT_EQ(right.status, 200);
    EXPECT_EQ(right.json_body()["user"]["email"], "demo@velnor.test");
    auto cookie = right.header("set-cookie: velnor_token=");
    ASSERT_NE(cookie, "");
    // Trace: "Set-Cookie: velnor_token=abc; Path=/" has its first '=' after velnor_token, leaving
    // "abc; Path=/", and the cut at ';' gives "abc"; with no ';' find returns npos and the whole
    // rest is kept.
    auto token = cookie.substr(cookie.find('=') + 1);
    token = token.substr(0, token.find(';'));

    EXPECT_EQ(send({.url = url("/api/drive/files")}).status, 401);
    EXPECT_EQ(send({.url = url("/api/drive/files"), .headers = {"Authorization: Bearer " + token}}).status, 200);
    // The token is not the first cookie here, so the service must find it among several pairs.
    EXPECT_EQ(send({.url = url("/api/drive/files"), .headers = {"Cookie: a=b; velnor_token=" + token}}).status, 200);

    EXPECT_EQ(send({.method = "POST", .url = url("/api/auth/logout"),
                    .headers = {"Authorization: Bearer " + token}}).status, 200);
    // The same token that worked before logout is now refused.
    EXPECT_EQ(send({.url = url("/api/drive/files"), .headers = {"Authorization: Bearer " + token}}).status, 401);
}

TEST_F(TestServiceTest, ListingCarriesEntriesBreadcrumbAndStorage) {
    auto docs = service.add_folder("", "Documenti");
    auto work = service.add_folder(docs, "Lavoro");
    service.add_file(work, "b.txt", "bbb", "text/plain");
    service.add_file(work, "a.txt", "a", "text/plain");
    // Lavoro ends up with one folder and two files, added in non-sorted order so the listing's
    // ordering is really exercised.
    service.add_folder(work, "Zeta");

    auto reply = list("?parentId=" + work);
    ASSERT_EQ(reply.status, 200);
    auto body = reply.json_body();
    ASSERT_EQ(body["files"].size(), 3u);
    EXPECT_EQ(body["files"][0]["name"], "Zeta");  // folders first, then by name
    EXPECT_EQ(body["files"][1]["name"], "a.txt");
    const auto& entry = body["files"][2];
    EXPECT_EQ(entry["type"], "file");
    // The size comes back as a JSON string, while storage.used below is a number.
    EXPECT_EQ(entry["size"], "3");
    EXPECT_EQ(entry["version"], 1);
    EXPECT_EQ(entry["mimeType"], "text/plain");
    EXPECT_TRUE(entry["updatedAt"].is_string());
    EXPECT_EQ(body["breadcrumb"], json::parse(R"([{"uid":")" + docs + R"(","name":"Documenti"},{"uid":")" +
                                              work + R"(","name":"Lavoro"}])"));
    // 4 = 3 bytes of b.txt plus 1 byte of a.txt.
    EXPECT_EQ(body["storage"]["used"], 4);

    // The root listing holds only Documenti, whose one child is Lavoro; an empty parentId is
    // treated as the root too.
    EXPECT_EQ(list("").json_body()["files"][0]["_count"]["children"], 1);
    EXPECT_EQ(list("?parentId=").json_body()["files"].size(), 1u);
    EXPECT_EQ(list("?parentId=nope").status, 404);
    EXPECT_TRUE(list("?parentId=nope").json_body()["error"].is_string());
}

TEST_F(TestServiceTest, UploadOfAKnownNameMakesANewVersion) {
    auto folder = service.add_folder("", "Dir");
    auto first = send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
                       .form = {{"file", "one", "doc.txt"}, {"parentId", folder, ""}}});
    ASSERT_EQ(first.status, 201);
    auto uid = first.json_body()["uid"].get<std::string>();
    // Snapshot taken before the second upload so updated_at can be compared afterwards.
    auto before = service.item(uid);

    auto second = send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
                        .form = {{"file", "second", "doc.txt"}, {"parentId", folder, ""}}});
    // Same name in the same folder: 200 instead of 201, same uid, with content and version bumped
    // in place and the parent unchanged.
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.json_body()["uid"], uid);
    auto after = service.item(uid);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->content, "second");
    EXPECT_EQ(after->version, 2);
    EXPECT_NE(after->updated_at, before->updated_at);
    EXPECT_EQ(after->parent_uid, folder);

    // With no parentId the upload lands at the root, a different place, so it creates a separate
    // item despite the same name.
    auto at_root = send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
                         .form = {{"file", "r", "doc.txt"}}});
    ASSERT_EQ(at_root.status, 201);
    EXPECT_NE(at_root.json_body()["uid"], uid);
    EXPECT_EQ(service.find("", "doc.txt")->content, "r");
}

TEST_F(TestServiceTest, FoldersTrashFavouritesDetailContentAndShares) {
    auto json_headers = std::vector<std::string>{bearer(), "Content-Type: application/json"};
    auto made = send({.method = "POST", .url = url("/api/drive/files"), .headers = json_headers,
                      .body = R"({"name":"Nuova","parentId":null})"});
    ASSERT_EQ(made.status, 201);
    auto folder = made.json_body()["uid"].get<std::string>();
    // Both "" and null mean the root, and creating an existing folder name returns the existing
    // uid rather than a second folder.
    auto again = send({.method = "POST", .url = url("/api/drive/files"), .headers = json_headers,
                       .body = R"({"name":"Nuova","parentId":""})"});
    EXPECT_EQ(again.json_body()["uid"], folder);
    EXPECT_EQ(send({.method = "POST", .url = url("/api/drive/files"), .headers = json_headers,
                    .body = R"({"name":"X","parentId":"missing"})"}).status, 404);

    auto file = service.add_file(folder, "f.bin", "\x01\x02", "application/x-thing");
    auto detail = send({.url = url("/api/drive/files/" + file), .headers = {bearer()}});
    ASSERT_EQ(detail.status, 200);
    auto download = detail.json_body()["downloadUrl"].get<std::string>();
    EXPECT_TRUE(download.starts_with(service.base_url()));
    // Fetched without any Authorization header: the signed URL alone must be enough.
    auto content = send({.url = download});
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.body, "\x01\x02");
    // Keeps the path and swaps the query for a bad signature, which must give 403.
    EXPECT_EQ(send({.url = download.substr(0, download.find('?')) + "?sig=bad"}).status, 403);

    auto shared = send({.method = "POST", .url = url("/api/drive/share"), .headers = json_headers,
                        .body = json{{"fileUid", file}, {"isPublic", true}, {"expiresIn", 168}}.dump()});
    ASSERT_EQ(shared.status, 200);
    // The share URL is fetched without authorization and must return the raw file bytes.
    EXPECT_EQ(send({.url = shared.json_body()["shareUrl"]}).body, "\x01\x02");

    EXPECT_EQ(send({.method = "PUT", .url = url("/api/drive/files/" + file), .headers = json_headers,
                    .body = R"({"isFavorite":true})"}).status, 200);
    EXPECT_TRUE(service.item(file)->is_favorite);
    EXPECT_EQ(send({.method = "PUT", .url = url("/api/drive/files/" + file), .headers = json_headers,
                    .body = R"({"isDeleted":true})"}).status, 200);
    EXPECT_TRUE(service.item(file)->is_deleted);
    // A file marked deleted disappears from its folder's listing and its detail answers 404.
    EXPECT_EQ(list("?parentId=" + folder).json_body()["files"].size(), 0u);
    EXPECT_EQ(send({.url = url("/api/drive/files/" + file), .headers = {bearer()}}).status, 404);
}

TEST_F(TestServiceTest, LogKeepsHeadersInArrivalOrderAndTheBody) {
    // Header names are sent out of alphabetical order and the alpha value carries extra spaces, to
    // check arrival order and trimming.
    send({.method = "POST", .url = url("/api/drive/files?x=%20y"),
          .headers = {"Zeta: 1", "Authorization: Bearer " + service.token_for_account(), "alpha:  two words ",
                      "Content-Type: application/json"},
          .body = R"({"name":"N","parentId":null})"});
    auto log = service.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& got = log[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/drive/files?x=%20y");
    EXPECT_EQ(got.path, "/api/drive/files");
    EXPECT_EQ(got.query, "x=%20y");
    EXPECT_EQ(got.body, R"({"name":"N","parentId":null})");
    auto names = got.header_names();
    // The index of a name in names; a missing name yields names.size().
    auto position = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("Zeta"), position("Authorization"));
    EXPECT_LT(position("Authorization"), position("alpha"));
    EXPECT_LT(position("alpha"), position("Content-Type"));
    // The lookup ignores case, and the value comes back trimmed of its surrounding spaces.
    EXPECT_EQ(got.header("ALPHA"), "two words");

    send({.url = url("/nowhere")});
    ASSERT_EQ(service.requests().size(), 2u);
    // query is optional and stays empty for a target without '?', which is distinct from an empty
    // query string.
    EXPECT_FALSE(service.requests()[1].query);
    service.clear_requests();
    EXPECT_TRUE(service.requests().empty());
}

// A fault is used only by requests matching its method and path prefix, for count requests; others
// reach the real handlers.
TEST_F(TestServiceTest, FaultsApplyToTheNextMatchingRequestsOnly) {
    service.inject({.method = "GET", .path_prefix = "/api/drive/files", .status = 503,
                    .body = "busy", .content_type = "text/plain", .count = 2});
    EXPECT_EQ(send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
                    .body = "{}"}).status, 400);  // another method passes
    for (int i = 0; i < 2; ++i) {
        auto reply = list();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "busy");
    }
    // The third GET comes after the two faulted ones, so the real answer is back.
    EXPECT_EQ(list().status, 200);

    // No count is given here, and the next two lines expect it to be used once: the first listing
    // gets no response bytes at all, the second succeeds.
    service.inject({.path_prefix = "/api/drive", .drop_connection = true});
    EXPECT_EQ(list().code, CURLE_GOT_NOTHING);
    EXPECT_EQ(list().code, CURLE_OK);

    service.inject({.path_prefix = "/api", .delay = std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list().status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // 7 = the POST, three listings around the 503 fault, two around the drop, and this delayed
    // one.
    EXPECT_EQ(service.requests().size(), 7u);  // faulted requests are logged too
}

TEST_F(TestServiceTest, StallHoldsTheRealAnswerMidBodyThenSendsTheRestOrCuts) {
    service.add_file("", "a.txt", std::string(4000, 'x'));
    // The unfaulted listing body serves as the reference for both stall cases.
    const std::string whole = list().body;
    struct Case {
        bool cut;
        CURLcode code;
    };
    // After the stall the rest either follows, giving CURLE_OK, or the connection is cut, and
    // libcurl reports CURLE_PARTIAL_FILE because fewer bytes arrived than announced.
    for (const Case& c : {Case{false, CURLE_OK}, Case{true, CURLE_PARTIAL_FILE}}) {
        SCOPED_TRACE(c.cut ? "cut" : "rest");
        service.inject({.method = "GET", .path_prefix = "/api/drive/files",
                        .stall = std::chrono::milliseconds(400), .cut_after_stall = c.cut});
        const auto start = std::chrono::steady_clock::now();
        auto reply = list();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.status, 200);
        // Status and headers are the real ones and arrive before the stall.
        EXPECT_EQ(reply.header("Content-Type:"), "Content-Type: application/json; charset=utf-8");
        if (c.cut) {
            // Integer halving; e.g. a 5001-byte body leaves its first 2500 bytes.
            EXPECT_EQ(reply.body, whole.substr(0, whole.size() / 2));
        } else {
            EXPECT_EQ(reply.body, whole);
        }
    }
    // A stalled fault answer: its own status and body, late.
    service.inject({.path_prefix = "/api/drive", .status = 503, .body = "{\"error\":\"busy\"}",
                    .stall = std::chrono::milliseconds(200)});
    auto busy = list();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"error\":\"busy\"}");
}

// Add, set_file_content and an upload under the same name make versions 1, 2 and 3, and all of
// them stay in the history after the item is removed.
TEST_F(TestServiceTest, ContentHistoryKeepsEveryVersionEvenOfRemovedFiles) {
    auto folder = service.add_folder("", "Docs");
    auto uid = service.add_file(folder, "a.txt", "one");
    ASSERT_TRUE(service.set_file_content(uid, "two"));
    send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
          .form = {{"file", "three", "a.txt"}, {"parentId", folder, ""}}});
    ASSERT_TRUE(service.remove(uid));
    std::vector<std::pair<std::int32_t, std::string>> seen;
    for (const auto& stored : service.content_history()) {
        EXPECT_EQ(stored.uid, uid);
        EXPECT_EQ(stored.parent_uid, folder);
        EXPECT_EQ(stored.name, "a.txt");
        seen.emplace_back(stored.version, stored.content);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::string>>{{1, "one"}, {2, "two"}, {3, "three"}}));
}

TEST_F(TestServiceTest, FolderNamedAndPutFileKeepOneItemPerName) {
    auto docs = service.folder_named("", "Docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(service.folder_named("", "Docs"), docs);
    auto first = service.put_file(*docs, "a.txt", "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(service.put_file(*docs, "a.txt", "two"), first);
    EXPECT_EQ(service.item(*first)->content, "two");
    EXPECT_EQ(service.item(*first)->version, 2);
    // A name held by the other kind, or a parent that is no folder, is refused.
    EXPECT_FALSE(service.put_file("", "Docs", "x"));
    EXPECT_FALSE(service.folder_named(*docs, "a.txt"));
    EXPECT_FALSE(service.put_file(*first, "b.txt", "x"));
    // 2 = the Docs folder and a.txt; none of the refused calls created anything.
    EXPECT_EQ(service.files().size(), 2u);
}

TEST_F(TestServiceTest, ServesRequestsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this, i] {
            send({.method = "POST", .url = url("/api/drive/files"), .headers = {bearer()},
                  .form = {{"file", std::string(1000, 'a' + i), "f" + std::to_string(i)}}});
        });
    }
    for (auto& t : threads) t.join();
    // Waits up to 5 s for the log to hold all eight requests, returning false on timeout.
    EXPECT_TRUE(service.wait_for_requests([](const auto& log) { return log.size() == 8; },
                                          std::chrono::seconds(5)));
    EXPECT_EQ(service.files().size(), 8u);
    EXPECT_EQ(list().json_body()["files"].size(), 8u);
}

// A server that closed its connection first leaves the port in TIME_WAIT for a
// minute; the next service on that port must still start.
TEST(TestServicePort, StartsOnAPortLeftInTimeWait) {
    int on = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in address lets the kernel choose a free loopback port, which getsockname then writes
    // back into address.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept(listener, nullptr, nullptr);
    close(accepted);  // the server side closes first, so it holds the TIME_WAIT
    char byte;
    // A return of 0 is EOF: the server's close reached the client before the client closed, so the
    // server side did the active close.
    EXPECT_EQ(read(client, &byte, 1), 0);
    close(client);
    close(listener);

    // A new service on exactly that port; error() is streamed so a failed start reports its
    // reason.
    TestService service({.port = ntohs(address.sin_port)});
    auto started = service.start();
    EXPECT_TRUE(started) << started.error();
}

}  // namespace
}  // namespace velnor::test_service
