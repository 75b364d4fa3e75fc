// push_file against the test service on loopback, with a real state database.
#include "src/sync/push.h"
#include "src/sync/transfer_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/sync/commands.h"
#include "src/sync/download.h"
#include "src/sync/events.h"
#include "src/sync/file_digest.h"
#include "src/sync/hash.h"
#include "src/sync/pull.h"
#include "src/sync/push_retry.h"
#include "tests/support/sync/file_system_as.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tests/support/sync/waiting.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using test_service::Fault;
using test_service::ItemType;
using test_service::ReceivedRequest;
using test_support::ServiceStateTest;
using test_support::write_file;
using test_support::TempFolder;

struct Part {
    std::optional<std::string> filename;
    std::string value;
};

// The parts of a multipart/form-data body by name.
std::map<std::string, Part> multipart_parts(const ReceivedRequest& request) {
    std::map<std::string, Part> parts;
    const std::string type = request.header("Content-Type").value_or("");
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    for (std::size_t start = body.find(delimiter); start != std::string::npos;) {
        start += delimiter.size();
        const std::size_t next = body.find(delimiter, start);
        if (next == std::string::npos || body.compare(start, 2, "--") == 0) break;
        const std::string part = body.substr(start + 2, next - start - 4);  // drop CRLFs around it
        const std::size_t split = part.find("\r\n\r\n");
        const std::string head = part.substr(0, split);
        auto quoted = [&](const std::string& key) -> std::optional<std::string> {
            const auto from = head.find(key + "=\"");
            if (from == std::string::npos) return std::nullopt;
            const auto begin = from + key.size() + 2;
            return head.substr(begin, head.find('"', begin) - begin);
        };
        parts[quoted("name").value_or("")] = Part{quoted("filename"), part.substr(split + 4)};
        start = next;
    }
    return parts;
}

// One line per request: method, target, and what the body says.
std::string summary(const ReceivedRequest& request) {
    std::string line = request.method + " " + request.target;
    if (request.method != "POST") return line;
    if (request.header("Content-Type").value_or("").starts_with("multipart/")) {
        const auto parts = multipart_parts(request);
        line += " file=";
        if (auto file = parts.find("file"); file != parts.end()) line += file->second.filename.value_or("?");
        if (auto parent = parts.find("parentId"); parent != parts.end()) line += " parentId=" + parent->second.value;
        return line;
    }
    return line + " " + request.body;
}

class PushTest : public ServiceStateTest {
protected:
    explicit PushTest(Timings timings = {}) : ServiceStateTest("velnor-push", timings) {}

    fs::path write(const fs::path& relative, const std::string& content) {
        const fs::path path = folder() / relative;
        write_file(path, content);
        return path;
    }

    base::Result<void> push(const fs::path& path) { return push_file(*context_, path); }

    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (const auto& request : service_.requests()) lines.push_back(summary(request));
        return lines;
    }

    std::string folder_uid(const std::string& parent, const std::string& name) const {
        for (const auto& item : service_.files()) {
            if (item.type == ItemType::folder && item.parent_uid == parent && item.name == name) return item.uid;
        }
        return "<none>";
    }
};

TEST_F(PushTest, FileInTheRootIsUploadedWithoutParentAndRecorded) {
    const struct {
        const char* name;
        std::string file;
        std::string content;
        std::string shown;  // the path's text in the row and the event
    } cases[] = {
        {"plain", "a.txt", "hello", "a.txt"},
        {"empty", "empty", "", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clear_requests();
        const auto before = emitter_->events().size();
        const fs::path path = write(c.file, c.content);

        ASSERT_TRUE(push(path).has_value());

        EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=" + c.shown});
        const auto uploaded = service_.find("", c.shown);
        ASSERT_TRUE(uploaded.has_value());
        EXPECT_EQ(uploaded->content, c.content);

        const auto recorded = row(folder() / c.shown);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->remote_uid, uploaded->uid);
        EXPECT_EQ(recorded->hash, *sha256_hex(c.content));
        EXPECT_EQ(recorded->size, static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(recorded->mtime, file_mtime_secs(path));
        // The answer's version: the next pull knows the entry as this file's.
        EXPECT_EQ(recorded->version_remote, uploaded->version);
        EXPECT_EQ(recorded->updated_at_remote, uploaded->updated_at);
        EXPECT_EQ(recorded->kind, "file");

        const auto emitted = emitter_->events();
        ASSERT_EQ(emitted.size(), before + 2);
        EXPECT_EQ(emitted[before].name, "sync:activity");
        EXPECT_EQ(emitted[before].payload["kind"], "push");
        EXPECT_EQ(emitted[before].payload["path"], (folder() / c.shown).string());
        EXPECT_EQ(emitted[before].payload["message"], "Caricato (" + std::to_string(c.content.size()) + " byte)");
        EXPECT_EQ(emitted[before + 1].name, "sync:status");
        const auto pushed_at = state_->last_push_at->copy();
        ASSERT_TRUE(pushed_at.has_value());
        EXPECT_EQ(emitted[before + 1].payload["last_push_at"], *pushed_at);

        // The same content again: nothing to do, not even a request.
        service_.clear_requests();
        ASSERT_TRUE(push(path).has_value());
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(emitter_->events().size(), before + 2);
    }
}

TEST_F(PushTest, RemoteFolderChainIsListedLevelByLevelAndCompleted) {
    service_.add_folder("", "A", "fA");
    service_.add_file("fA", "B", "a file, not a folder");
    service_.add_folder("fA", "b", "fb-lower");
    const fs::path path = write("A/B/f.txt", "deep");

    ASSERT_TRUE(push(path).has_value());

    const std::string new_b = folder_uid("fA", "B");
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "GET /api/drive/files",
                              "GET /api/drive/files?parentId=fA",
                              R"(POST /api/drive/files {"name":"B","parentId":"fA"})",
                              "POST /api/drive/files file=f.txt parentId=" + new_b,
                          }));
    EXPECT_NE(new_b, "fb-lower");
    ASSERT_TRUE(service_.find(new_b, "f.txt").has_value());
}

TEST_F(PushTest, OnlyAFolderOfExactlyThatNameIsTaken) {
    service_.add_file("", "A", "same name, but a file");
    service_.add_folder("", "a", "other-case");
    service_.add_folder("", "D", "d-first");
    service_.add_folder("", "D", "d-second");

    ASSERT_TRUE(push(write("A/x.txt", "1")).has_value());
    ASSERT_TRUE(push(write("D/y.txt", "2")).has_value());

    const std::string new_a = folder_uid("", "A");
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "GET /api/drive/files",
                              R"(POST /api/drive/files {"name":"A","parentId":null})",
                              "POST /api/drive/files file=x.txt parentId=" + new_a,
                              // The root's listing already named D: not listed again in this pass.
                              "POST /api/drive/files file=y.txt parentId=d-first",
                          }));
}

// An initial sync of many files in few folders: each level is listed once a
// pass, not once per file.
TEST_F(PushTest, FilesOfOneFolderListItsChainOnce) {
    service_.add_folder("", "A", "fA");
    for (const char* name : {"A/B/1.txt", "A/B/2.txt", "A/3.txt", "A/B/4.txt"}) {
        ASSERT_TRUE(push(write(name, name)).has_value()) << name;
    }
    const std::string b = folder_uid("fA", "B");
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "GET /api/drive/files",
                              "GET /api/drive/files?parentId=fA",
                              R"(POST /api/drive/files {"name":"B","parentId":"fA"})",
                              "POST /api/drive/files file=1.txt parentId=" + b,
                              "POST /api/drive/files file=2.txt parentId=" + b,
                              "POST /api/drive/files file=3.txt parentId=fA",
                              "POST /api/drive/files file=4.txt parentId=" + b,
                          }));
}

// A folder removed on the service while known: the upload into it fails once,
// and the push after it looks for the folder again and makes it anew.
TEST_F(PushTest, FolderRemovedOnTheServiceIsMadeAgainAfterTheFailedUpload) {
    ASSERT_TRUE(push(write("A/1.txt", "1")).has_value());
    const std::string first = folder_uid("", "A");
    ASSERT_TRUE(service_.remove(first));
    service_.clear_requests();

    const fs::path second = write("A/2.txt", "2");
    const auto failed = push(second);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("upload 404 Not Found: ")) << failed.error();
    ASSERT_TRUE(push(second).has_value());

    const std::string again = folder_uid("", "A");
    EXPECT_NE(again, first);
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "POST /api/drive/files file=2.txt parentId=" + first,
                              "GET /api/drive/files",
                              R"(POST /api/drive/files {"name":"A","parentId":null})",
                              "POST /api/drive/files file=2.txt parentId=" + again,
                          }));
    EXPECT_EQ(row(second)->remote_uid, service_.find(again, "2.txt")->uid);
}

// A folder answer without a uid names no folder: uploading anyway would put
// the file in the root beside a same-named entry of another folder's row.
TEST_F(PushTest, FolderCreatedWithoutUidIsAnErrorAndUploadsNothing) {
    for (const char* body : {"[]", "{}", R"({"uid":7})", R"({"uid":null})", R"({"uid":""})"}) {
        SCOPED_TRACE(body);
        service_.clear_requests();
        service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 200, .body = body});
        const fs::path path = write("N/M/f.txt", body);

        const auto pushed = push(path);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error(), "mkdir: no uid");
        EXPECT_TRUE(is_transient_push_error(pushed.error()));
        EXPECT_EQ(requests(), (std::vector<std::string>{
                                  "GET /api/drive/files",
                                  R"(POST /api/drive/files {"name":"N","parentId":null})",
                              }));
        EXPECT_FALSE(row(path).has_value());
        EXPECT_FALSE(service_.find("", "f.txt").has_value());
    }
    // Tried again with a sound answer, the file lands in its folder.
    ASSERT_TRUE(push(folder() / "N/M/f.txt").has_value());
    EXPECT_TRUE(service_.find(folder_uid(folder_uid("", "N"), "M"), "f.txt").has_value());
}

// A 2xx answer without a uid means the service kept nothing: recording the
// file as synced would let a later download overwrite the only copy.
TEST_F(PushTest, UploadAnsweredWithoutUidIsAnErrorAndRecordsNothing) {
    for (const char* body : {"[]", "{}", R"({"uid":7})", R"({"uid":null})", R"({"uid":""})"}) {
        SCOPED_TRACE(body);
        service_.clear_requests();
        state_->last_push_at->store("earlier");
        const auto events_before = emitter_->events().size();
        service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 200, .body = body});
        const fs::path path = write("f.txt", body);

        const auto pushed = push(path);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error(), "upload: no uid");
        EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=f.txt"});
        EXPECT_FALSE(row(path).has_value());
        EXPECT_EQ(state_->last_push_at->copy(), "earlier");
        EXPECT_EQ(emitter_->events().size(), events_before);
    }
    // Nothing was recorded, so the next push sends the file again and now succeeds.
    ASSERT_TRUE(push(folder() / "f.txt").has_value());
    EXPECT_EQ(row(folder() / "f.txt")->remote_uid, service_.find("", "f.txt")->uid);
}

TEST_F(PushTest, PathsThatAreNotFilesOfTheFolderAreLeftAlone) {
    const fs::path outside = temp_.path() / "elsewhere.txt";
    std::ofstream(outside) << "x";
    const fs::path sibling = temp_.path() / "sync-other" / "f.txt";
    fs::create_directories(sibling.parent_path());
    std::ofstream(sibling) << "x";
    fs::create_directories(folder() / "sub");
    ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);

    for (const fs::path& path : {outside, sibling, folder() / "sub", folder() / "missing.txt", folder() / "fifo"}) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(push(path).has_value());
        EXPECT_FALSE(row(path).has_value());
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(emitter_->events().empty());
}

// Followed, a link would upload a file from outside the folder (or one of the
// folder's files a second time), and the pull would bring the copy back as a
// new local file at every pass. It is reported once per run and left alone.
TEST_F(PushTest, LinksAreNeverFollowedAndReportedOncePerRun) {
    const std::string link_error = "not uploaded: a symbolic link is not followed";
    const fs::path outside = temp_.path() / "outside";
    write_file(outside / "target.txt", "target");
    write_file(folder() / "inside.txt", "inside");
    fs::create_symlink(outside / "target.txt", folder() / "to-outside.txt");
    fs::create_symlink(folder() / "inside.txt", folder() / "to-inside.txt");
    fs::create_symlink(folder() / "nothing", folder() / "dangling.txt");
    fs::create_symlink(outside, folder() / "linked-folder");
    fs::create_directories(folder() / "real");
    fs::create_symlink(outside, folder() / "real" / "deeper");
    const fs::path cases[] = {
        folder() / "to-outside.txt",
        folder() / "to-inside.txt",
        folder() / "dangling.txt",
        folder() / "linked-folder" / "target.txt",
        folder() / "real" / "deeper" / "target.txt",
    };
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        const auto first = push(path);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error(), link_error);
        EXPECT_FALSE(is_transient_push_error(first.error()));
        // A watcher event or a rescan brings it again: nothing to report twice.
        EXPECT_TRUE(push(path).has_value());
        EXPECT_FALSE(row(path).has_value());
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(emitter_->events().empty());

    // The next start says it again.
    state_->running->with_lock([](RunState& run) { ++run.generation; });
    const auto again = push(cases[0]);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), link_error);

    // Once a file of its own stands there, it is pushed like any other.
    fs::remove(cases[0]);
    write_file(cases[0], "own");
    ASSERT_TRUE(push(cases[0]).has_value());
    EXPECT_EQ(service_.find("", "to-outside.txt")->content, "own");
}

// A link put where the hashed file stood is not opened for the read either.
TEST(DigestFile, LinkIsNotOpenedWhenLinksAreNotFollowed) {
    TempFolder temp("velnor-digest-link");
    write_file(temp.path() / "target", "t");
    fs::create_symlink(temp.path() / "target", temp.path() / "link");
    EXPECT_TRUE(digest_file(temp.path() / "link").has_value());
    const auto refused = digest_file(temp.path() / "link", Links::not_followed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "read: Too many levels of symbolic links");
}

// The service's name would carry U+FFFD, and the pull would bring that name
// back as a second local file beside the first.
TEST_F(PushTest, NamesThatAreNotUtf8AreReportedOnceAndNotUploaded) {
    const fs::path cases[] = {
        write("r\xff.txt", "x"),
        write(fs::path("d\xfe\xfe") / "ok.txt", "y"),
    };
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        const auto first = push(path);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error(), "not uploaded: the name is not valid UTF-8");
        EXPECT_FALSE(is_transient_push_error(first.error()));
        EXPECT_TRUE(push(path).has_value());
        EXPECT_FALSE(row(path).has_value());
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(emitter_->events().empty());
}

// A refusal (the file is too large, the session is over, the request is
// bad) meets the same answer when the same content is sent again: it is not
// sent again in this run, so it is reported once, until the file changes.
TEST_F(PushTest, RefusedContentIsNotSentAgainUntilItChanges) {
    const struct {
        const char* name;
        Fault fault;
        std::string error;
    } cases[] = {
        {"too large", {.method = "POST", .status = 413, .body = "big"}, "upload 413 Payload Too Large: big"},
        {"bad request", {.method = "POST", .status = 400, .body = "bad"}, "upload 400 Bad Request: bad"},
        {"signed out", {.method = "POST", .status = 401, .body = ""}, "upload 401 Unauthorized: "},
        {"folder forbidden", {.method = "GET", .status = 403, .body = "no"}, "list 403 Forbidden: no"},
        // The body would have to go again: the same request would meet the same redirect.
        {"redirected upload",
         {.method = "POST", .status = 307, .headers = {{"Location", "/api/drive/files"}}},
         "http: error following redirect for url (" + service_.base_url() + "/api/drive/files)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault fault = c.fault;
        fault.path_prefix = "/api/drive/files";
        service_.clear_requests();
        service_.inject(fault);
        const fs::path path = write(fs::path("f" + std::to_string(n)) / "r.txt", "refused");
        service_.add_folder("", "f" + std::to_string(n++));

        const auto refused = push(path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
        const auto sent = requests().size();
        EXPECT_TRUE(push(path).has_value());
        EXPECT_TRUE(push(path).has_value());
        EXPECT_EQ(requests().size(), sent) << "the same content was sent again";
        EXPECT_FALSE(row(path).has_value());

        // Changed, it is sent, and now accepted.
        write_file(path, "changed");
        ASSERT_TRUE(push(path).has_value());
        EXPECT_EQ(row(path)->hash, *sha256_hex("changed"));
    }

    // What is remembered of a path goes with it.
    service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 413});
    const fs::path removed = write("removed.txt", "x");
    ASSERT_FALSE(push(removed).has_value());
    ASSERT_TRUE(state_->push_refusals->copy().contains(removed.string()));
    fs::remove(removed);
    EXPECT_TRUE(push(removed).has_value());
    EXPECT_FALSE(state_->push_refusals->copy().contains(removed.string()));

    // The next start sends a refused content again.
    service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 413});
    const fs::path path = write("later.txt", "x");
    ASSERT_FALSE(push(path).has_value());
    EXPECT_TRUE(push(path).has_value());
    state_->running->with_lock([](RunState& run) { ++run.generation; });
    service_.clear_requests();
    ASSERT_TRUE(push(path).has_value());
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=later.txt"});
    EXPECT_TRUE(state_->push_refusals->copy().empty());
}

// A failure that may pass is no refusal: the same content goes out again.
TEST_F(PushTest, FailureThatMayPassIsSentAgain) {
    for (int status : {503, 429, 404}) {
        SCOPED_TRACE(status);
        service_.clear_requests();
        service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = status});
        const fs::path path = write("again" + std::to_string(status) + ".txt", "x");
        ASSERT_FALSE(push(path).has_value());
        ASSERT_TRUE(push(path).has_value());
        EXPECT_EQ(requests().size(), 2u);
        EXPECT_TRUE(row(path).has_value());
    }
}

TEST_F(PushTest, FolderWithTrailingSeparatorStillHoldsItsFiles) {
    state_->settings->store({true, folder().string() + "//", service_.base_url(), service_.token_for_account()});
    ASSERT_TRUE(push(write("a.txt", "x")).has_value());
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=a.txt"});
}

TEST_F(PushTest, ChangedFileIsUploadedAnewTakingTheAnswersVersion) {
    const struct {
        const char* name;
        std::optional<std::string> answer;  // replaces the service's own
        std::optional<std::int64_t> version;
        std::optional<std::string> updated_at;  // nullopt: the service's own
    } cases[] = {
        {"the service's answer", std::nullopt, std::nullopt, std::nullopt},
        {"no version", R"({"uid":"u1","updatedAt":"now"})", 4, "then"},
        {"no updatedAt", R"({"uid":"u2","version":9})", 4, "then"},
        {"version beyond 32 bits", R"({"uid":"u3","version":4294967296,"updatedAt":"now"})", 4, "then"},
        {"both", R"({"uid":"u4","version":-7,"updatedAt":"now","x":{"version":1}})", -7, "now"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write("b" + std::to_string(n++) + ".txt", "new content");
        put({.local_path = path,
             .remote_uid = "old-uid" + std::to_string(n),
             .hash_sha256 = "old-hash",
             .size = 3,
             .mtime_local = 1,
             .version_remote = 4,
             .updated_at_remote = "then"});
        service_.clear_requests();
        if (c.answer)
            service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .status = 201, .body = *c.answer});
        std::ostringstream log;
        auto logger = std::make_shared<spdlog::logger>(
            "app_lib::sync", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        logger->set_pattern("%v");
        spdlog::register_logger(logger);

        const auto pushed = push(path);
        spdlog::drop("app_lib::sync");

        ASSERT_TRUE(pushed.has_value()) << pushed.error();
        EXPECT_EQ(log.str(), "[sync] push (mod) " + path.string() + " uid=old-uid" + std::to_string(n) +
                                 " prevhash=old-hash\n");
        EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=" + path.filename().string()});
        const auto recorded = row(path);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->hash, *sha256_hex("new content"));
        EXPECT_EQ(recorded->size, 11);
        if (!c.answer) {
            const auto uploaded = service_.find("", path.filename().string());
            EXPECT_EQ(recorded->remote_uid, uploaded->uid);
            EXPECT_EQ(recorded->version_remote, uploaded->version);
            EXPECT_EQ(recorded->updated_at_remote, uploaded->updated_at);
        } else {
            EXPECT_EQ(recorded->version_remote, c.version);
            EXPECT_EQ(recorded->updated_at_remote, c.updated_at);
        }
    }
}

TEST_F(PushTest, RowWithoutTextUidCountsAsNoRow) {
    const fs::path path = write("c.txt", "same");
    put({.local_path = path, .remote_uid = std::nullopt, .hash_sha256 = *sha256_hex("same")});
    ASSERT_TRUE(push(path).has_value());
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=c.txt"});
}

// Taken for "no row", a lookup that failed would send the file again as a
// new entry beside the one the service holds.
TEST_F(PushTest, RowThatCannotBeLookedUpSendsNothingAndIsTriedAgain) {
    const fs::path path = write("kept.txt", "synced");
    ASSERT_TRUE(push(path).has_value());
    service_.clear_requests();
    break_table();

    const auto pushed = push(path);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_TRUE(pushed.error().text().starts_with("sqlite lookup: ")) << pushed.error();
    EXPECT_TRUE(pushed.error().is(base::ErrorKind::database));
    EXPECT_TRUE(is_transient_push_error(pushed.error()));
    EXPECT_TRUE(requests().empty());
}

TEST_F(PushTest, FailureReturnsItsTextAndRecordsNothing) {
    const Fault refused_post{.method = "POST", .path_prefix = "/api/drive/files", .status = 500, .body = "oops"};
    const struct {
        const char* name;
        const char* file;
        Fault fault;
        std::string error;
    } cases[] = {
        {"listing refused", "Z/f.txt",
         {.method = "GET", .path_prefix = "/api/drive/files", .status = 500, .body = R"({"error":"boom"})"},
         R"(list 500 Internal Server Error: {"error":"boom"})"},
        {"folder creation refused", "Z/f.txt", refused_post, "mkdir 500 Internal Server Error: oops"},
        {"upload refused below a folder", "A/f.txt", refused_post, "upload 500 Internal Server Error: oops"},
        {"upload refused in the root", "f.txt",
         {.method = "POST", .path_prefix = "/api/drive/files", .status = 507, .body = "full"},
         "upload 507 Insufficient Storage: full"},
        {"upload answer is not JSON", "A/f.txt",
         {.method = "POST", .path_prefix = "/api/drive/files", .status = 200, .body = "not json",
          .content_type = "text/plain"},
         "json: error decoding response body"},
    };
    state_->last_push_at->store("earlier");
    service_.add_folder("", "A", "fA");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clear_faults();
        service_.inject(c.fault);
        const fs::path path = write(c.file, c.name);
        const auto pushed = push(path);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error(), c.error);
        EXPECT_FALSE(row(path).has_value());
    }
    EXPECT_EQ(state_->last_push_at->copy(), "earlier");
    EXPECT_TRUE(emitter_->events().empty());
}

// The file changes after its hash was taken: while the folder chain is
// being resolved (the listing is delayed) or while the upload's answer is on
// its way. The service must never be left with a version cut to the old
// length taken for synced: before the body goes out such a push is an error
// that sends nothing; after it, the push was made and is reported as such,
// the row says what the service got (so the next pull does not take it for
// a change made elsewhere), and the answer asks for the path to be pushed
// again once it stands still. Then the next push sends the new content whole.
TEST_F(PushTest, FileChangedAroundTheSendIsPushedAgain) {
    const std::string original(300 * 1024, 'o');
    const std::string error = "read: the file changed while it was sent";
    const struct {
        const char* name;
        std::string delayed_method;
        std::function<void(const fs::path&)> change;
        bool uploads;  // whether the bytes went out before the change
    } cases[] = {
        {"appended", "GET", [](const fs::path& p) { test_support::append_file(p, "and more"); }, false},
        {"rewritten, same length", "GET",
         [&](const fs::path& p) { write_file(p, std::string(original.size(), 'n')); }, false},
        {"replaced by a rename", "GET",
         [&](const fs::path& p) {
             write_file(p.string() + ".new", std::string(original.size() + 5, 'r'));
             fs::rename(p.string() + ".new", p);
         },
         false},
        {"shortened", "GET", [](const fs::path& p) { write_file(p, "short"); }, false},
        {"rewritten while the answer is awaited", "POST",
         [&](const fs::path& p) { write_file(p, std::string(original.size(), 'w')); }, true},
        // What a download does: the sent file, whole, goes on living under another name.
        {"replaced while the answer is awaited", "POST",
         [&](const fs::path& p) {
             fs::rename(p, p.string() + " (copy)");
             write_file(p, std::string(original.size(), 'd'));
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder_name = "d" + std::to_string(n++);
        const fs::path path = write(fs::path(folder_name) / "f.bin", original);
        service_.add_folder("", folder_name);  // only the listing and the upload go out
        service_.inject(Fault{.method = c.delayed_method, .path_prefix = "/api/drive/files",
                              .delay = std::chrono::milliseconds(600)});
        const auto events_before = emitter_->events().size();
        const auto requests_before = service_.requests().size();
        std::expected<std::optional<std::chrono::milliseconds>, std::string> pushed;
        std::thread pushing([&] { pushed = push_file_when_quiet(*context_, path, std::chrono::milliseconds(0)); });
        // The service logs the request before it holds it: from then on the change lands while it waits.
        const bool held = service_.wait_for_requests([&](const auto& log) {
            for (std::size_t i = requests_before; i < log.size(); ++i)
                if (log[i].method == c.delayed_method && log[i].path.starts_with("/api/drive/files")) return true;
            return false;
        });
        c.change(path);
        pushing.join();
        ASSERT_TRUE(held) << "the request never reached the service";

        const auto emitted = emitter_->events();
        if (c.uploads) {
            ASSERT_TRUE(pushed.has_value()) << pushed.error();
            EXPECT_TRUE(pushed->has_value()) << "not asked to be pushed again";
            ASSERT_EQ(emitted.size(), events_before + 2);
            EXPECT_EQ(emitted[events_before].payload["message"],
                      "Caricato (" + std::to_string(original.size()) + " byte)");
            EXPECT_EQ(emitted[events_before + 1].name, "sync:status");
        } else {
            ASSERT_FALSE(pushed.has_value());
            EXPECT_EQ(pushed.error(), error);
            EXPECT_EQ(emitted.size(), events_before);
        }
        const auto sent = service_.find(folder_uid("", folder_name), "f.bin");
        EXPECT_EQ(sent.has_value(), c.uploads);
        const auto recorded = row(path);
        EXPECT_EQ(recorded.has_value(), c.uploads);
        if (sent && recorded) {
            EXPECT_TRUE(sent->content == original);
            EXPECT_EQ(recorded->remote_uid, sent->uid);
            EXPECT_EQ(recorded->hash, *sha256_hex(original));
            EXPECT_EQ(recorded->version_remote, sent->version);
        }

        // Once the file holds still, a push leaves the service with exactly its content.
        ASSERT_TRUE(push(path).has_value());
        const auto settled = row(path);
        ASSERT_TRUE(settled.has_value());
        EXPECT_TRUE(service_.item(settled->remote_uid.value_or(""))->content == test_support::read_file(path));
        EXPECT_EQ(settled->hash, *sha256_hex(*test_support::read_file(path)));
    }
}

// An editor rewrites the file while its body is on the way (the service reads
// slowly, the sender waits on the socket). The service must not keep a mix of
// the two versions: were the file then renamed, the next pull would bring the
// mix back under the old name.
TEST_F(PushTest, FileRewrittenWhileItsBodyGoesOutLeavesTheServiceNothing) {
    const std::size_t size = 32 * 1024 * 1024;
    const std::string original(size, 'o'), rewritten(size, 'n');
    const fs::path path = write("big.bin", original);
    // Held until the rewrite is done: on a loaded machine the hash before the
    // upload, or the rewrite itself, may take longer than any fixed wait, and
    // a read that meets the file half rewritten finds it shorter instead.
    service_.pause_reading_once(1024 * 1024, std::chrono::milliseconds(60'000));
    std::expected<void, std::string> pushed;
    std::thread pushing([&] { pushed = push(path); });
    const bool under_way = service_.wait_for_read_pause();
    write_file(path, rewritten);
    service_.resume_reading();
    pushing.join();
    ASSERT_TRUE(under_way) << "the body never went out";

    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), "read: the file changed while it was sent");
    EXPECT_FALSE(service_.find("", "big.bin").has_value()) << "the service kept a mix";
    EXPECT_FALSE(row(path).has_value());

    ASSERT_TRUE(push(path).has_value());
    const auto sent = service_.find("", "big.bin");
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->content == rewritten);
}

// The watcher's look at a file's time comes before the push reads it; an
// editor that truncates and then writes may start in between, and the read
// then finds the file empty or half written. The read's own stamp decides.
TEST_F(PushTest, FileTheReadFindsWrittenAMomentAgoIsNotSent) {
    using std::chrono::milliseconds;
    const auto written_ago = [](const fs::path& path, std::chrono::seconds ago) {
        const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const struct {
        const char* name;
        std::chrono::seconds ago;
        milliseconds quiet;
        bool held;
    } cases[] = {
        {"written just now", std::chrono::seconds(0), milliseconds(10'000), true},
        {"written before the quiet time", std::chrono::seconds(20), milliseconds(10'000), false},
        {"no quiet time asked for", std::chrono::seconds(0), milliseconds(0), false},
        {"time ahead of the clock", std::chrono::seconds(-3600), milliseconds(10'000), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write("f" + std::to_string(n++) + ".txt", "");
        ASSERT_NO_FATAL_FAILURE(written_ago(path, c.ago));
        service_.clear_requests();
        auto pushed = push_file_when_quiet(*context_, path, c.quiet);
        ASSERT_TRUE(pushed.has_value()) << pushed.error();
        EXPECT_EQ(pushed->has_value(), c.held);
        if (c.held) {
            EXPECT_GT(**pushed, milliseconds(9'000));
            EXPECT_LE(**pushed, c.quiet);
        }
        EXPECT_EQ(service_.find("", path.filename()).has_value(), !c.held);
        EXPECT_EQ(row(path).has_value(), !c.held);
        if (c.held) {
            EXPECT_TRUE(requests().empty());
        }
    }
}

// The file's age is judged as of the read: on a busy machine the push may
// wait for the database (a pull's statement) after reading, and a file
// truncated a moment before the read would look old by then.
TEST_F(PushTest, FileWrittenJustBeforeTheReadIsHeldThoughThePushWaitsAfterIt) {
    using std::chrono::milliseconds;
    const milliseconds quiet(1'000);
    std::promise<void> locked;
    std::jthread pull_statement([&] {
        context_->db->with_lock([&](Database&) {
            locked.set_value();
            std::this_thread::sleep_for(quiet + milliseconds(500));
        });
    });
    locked.get_future().wait();
    const fs::path path = write("busy.txt", "");
    service_.clear_requests();
    auto pushed = push_file_when_quiet(*context_, path, quiet);
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    ASSERT_TRUE(pushed->has_value()) << "sent as if it had stood still";
    EXPECT_LE(**pushed, quiet);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(row(path).has_value());
}

TEST_F(PushTest, LargeFileIsSentWholeAndAnUnchangedOneNotAgain) {
    std::string content(24 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 11);
    const fs::path path = write("big.bin", content);

    ASSERT_TRUE(push(path).has_value());
    const auto uploaded = service_.find("", "big.bin");
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_TRUE(uploaded->content == content);
    EXPECT_EQ(row(path)->hash, *sha256_hex(content));

    service_.clear_requests();
    ASSERT_TRUE(push(path).has_value());
    EXPECT_TRUE(requests().empty());
}

TEST_F(PushTest, DownloadsFileInTheMakingIsNeverPushed) {
    // Named only where the file system has no unnamed files.
    auto part = [&] {
        const test_support::FileSystemAs no_unnamed({.no_unnamed_files = true});
        return TransferFile::create_beside(write("a.txt", "synced"));
    }();
    ASSERT_TRUE(part && part->is_named());
    ASSERT_TRUE(part->write("partial"));
    const fs::path path = write("a.txt", "synced").parent_path() / part->name();
    ASSERT_TRUE(push(path).has_value());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(row(path).has_value());
    // A user's file of such a name, which no transfer holds, is a file like any other.
    const fs::path users = write(".velnor-part-12345-0123456789abcdef", "mine");
    ASSERT_TRUE(push(users).has_value());
    EXPECT_TRUE(row(users).has_value());
}

// The data folder on a small file system of its own, filled up on demand:
// the state database then cannot write a row ("database or disk is full").
class FullDiskPushTest : public PushTest {
protected:
    explicit FullDiskPushTest(Timings timings = {}) : PushTest(timings) {}

    void SetUp() override {
        const fs::path data = temp_.path() / "data";
        fs::create_directories(data);
        if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs for the data folder: " << std::strerror(errno);
        mounted_ = data;
        PushTest::SetUp();
    }
    void TearDown() override {
        context_.reset();
        state_.reset();
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    }

    // Takes every free block of the data folder's file system.
    void fill_disk() {
        std::ofstream filler(mounted_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    void free_disk() { fs::remove(mounted_ / "filler"); }

    long uploads_of(const std::string& name) const {
        long count = 0;
        for (const auto& request : service_.requests()) count += summary(request) == "POST /api/drive/files file=" + name;
        return count;
    }

    fs::path mounted_;
};

// The service kept the upload, but its row could not be written. Sending the
// file again at every retry would leave one more copy on the service each
// time; only the row is owed, and it is written once the disk has room,
// by the push's retry or by a pull that takes the entry up first.
TEST_F(FullDiskPushTest, UploadKeptButNotRecordedIsRecordedWithoutASecondUpload) {
    for (const bool pull_first : {false, true}) {
        SCOPED_TRACE(pull_first ? "a pull comes first" : "the push's retry writes it");
        const std::string name = pull_first ? "pulled.txt" : "retried.txt";
        const fs::path path = write(name, "precious " + name);
        fill_disk();

        const auto first = push(path);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error(), "sqlite upsert: database or disk is full");
        EXPECT_TRUE(is_transient_push_error(first.error()));
        const auto uploaded = service_.find("", name);
        ASSERT_TRUE(uploaded.has_value());
        // Tried again while the disk is still full: the row, not the upload.
        const auto again = push(path);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "sqlite upsert: database or disk is full");
        if (pull_first) {
            const auto pass = pull_folder(*context_, std::nullopt, folder());
            EXPECT_TRUE(pass.has_value()) << pass.error();
        }
        EXPECT_EQ(uploads_of(name), 1);

        free_disk();
        if (pull_first) {
            ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder()).has_value());
        }
        const auto before = emitter_->events().size();
        ASSERT_TRUE(push(path).has_value());
        EXPECT_EQ(uploads_of(name), 1) << "uploaded twice";
        const auto recorded = row(path);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->remote_uid, uploaded->uid);
        EXPECT_EQ(recorded->hash, *sha256_hex("precious " + name));
        EXPECT_EQ(recorded->version_remote, uploaded->version);
        EXPECT_EQ(test_support::read_file(path), "precious " + name);
        if (!pull_first) {
            const auto emitted = emitter_->events();
            ASSERT_EQ(emitted.size(), before + 2);
            EXPECT_EQ(emitted[before].payload["message"], "Caricato (" + std::to_string(recorded->size.value()) + " byte)");
        }
        EXPECT_TRUE(state_->unconfirmed_uploads->copy().empty());

        // A new content is uploaded as usual.
        write_file(path, "edited");
        ASSERT_TRUE(push(path).has_value());
        EXPECT_EQ(uploads_of(name), 2);
    }
}

// The same through the running engine, whose retries come every few
// moments while the disk stays full: each retry writes only the row.
class FullDiskEngineTest : public FullDiskPushTest {
protected:
    static constexpr Timings kFast{.pull_first_wait = std::chrono::milliseconds(50),
                                   .pull_interval = std::chrono::milliseconds(200),
                                   .scan_delay = std::chrono::milliseconds(100),
                                   .stop_check = std::chrono::milliseconds(200),
                                   .self_write_window = std::chrono::milliseconds(5000),
                                   .debounce_timeout = std::chrono::milliseconds(100),
                                   .push_retry_first = std::chrono::milliseconds(50)};
    FullDiskEngineTest() : FullDiskPushTest(kFast) {}

    void TearDown() override {
        if (state_) {
            sync_stop(*state_);
            EXPECT_TRUE(join_runs(*state_, std::chrono::seconds(20)));
        }
        FullDiskPushTest::TearDown();
    }

    std::size_t errors_naming(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& e : emitter_->events())
            count += e.name == "sync:error" && e.payload.get<std::string>().find(text) != std::string::npos;
        return count;
    }
};

TEST_F(FullDiskEngineTest, RetriesWhileTheDiskIsFullNeverUploadAgain) {
    if (mounted_.empty()) return;
    auto started = sync_start(*state_, {true, folder().string(), service_.base_url(), service_.token_for_account()});
    ASSERT_TRUE(started.has_value()) << started.error();
    // The scan has queued what it found before the disk fills.
    ASSERT_TRUE(latest_run(*state_)->tasks().initial_scan.join_for(std::chrono::seconds(20)));
    fill_disk();
    const fs::path path = write("report.txt", "saved while the data disk was full");

    const std::string full = "push " + path.string() + ": sqlite upsert: database or disk is full";
    ASSERT_TRUE(test_support::eventually([&] { return errors_naming(full) >= 4; }));
    EXPECT_EQ(uploads_of("report.txt"), 1);

    free_disk();
    ASSERT_TRUE(test_support::eventually([&] { return row(path).has_value(); }));
    EXPECT_EQ(row(path)->remote_uid, service_.find("", "report.txt")->uid);
    EXPECT_EQ(uploads_of("report.txt"), 1);
    EXPECT_EQ(service_.content_history().size(), 1u);
}

// What the engine remembers of an upload it could not confirm lasts until a
// listing made after it shows what became of it: were the upload never kept,
// or the path removed, the memory would grow with every such push in a long run.
TEST_F(PushTest, UnconfirmedUploadsGoOnceAListingShowsWhatBecameOfThem) {
    const auto unconfirmed = [&](const fs::path& path) {
        return state_->unconfirmed_uploads->copy().contains(path.string());
    };
    service_.add_folder("", "sub", "f-sub");
    const struct {
        const char* name;
        fs::path file;
        Fault fault;
        bool kept;  // by the service
        bool remove_local;
    } cases[] = {
        {"answer cut, upload kept", folder() / "kept.txt",
         {.stall = std::chrono::milliseconds(1), .cut_after_stall = true}, true, false},
        {"connection dropped, nothing kept", folder() / "sub" / "lost.txt", {.drop_connection = true}, false, false},
        {"nothing kept, then the file removed", folder() / "gone.txt", {.drop_connection = true}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault fault = c.fault;
        fault.method = "POST";
        fault.path_prefix = "/api/drive/files";
        service_.inject(fault);
        write_file(c.file, c.name);
        ASSERT_FALSE(push(c.file).has_value());
        ASSERT_TRUE(unconfirmed(c.file)) << "the upload is no longer unconfirmed";
        EXPECT_EQ(service_.find(c.file.parent_path() == folder() ? "" : "f-sub", c.file.filename()).has_value(),
                  c.kept);
        if (c.remove_local) fs::remove(c.file);
    }

    const auto pass = pull_folder(*context_, std::nullopt, folder());
    ASSERT_TRUE(pass.has_value()) << pass.error();
    // The kept upload came back as this path's own content and was recorded.
    EXPECT_TRUE(row(folder() / "kept.txt").has_value());
    EXPECT_EQ(test_support::read_file(folder() / "kept.txt"), cases[0].name);
    for (const auto& c : cases) EXPECT_FALSE(unconfirmed(c.file)) << c.name;
    EXPECT_TRUE(state_->unconfirmed_uploads->copy().empty());
}

// A folder that no listing of a whole pass reaches holds none of its uploads.
TEST_F(PushTest, UnconfirmedUploadInAFolderNoLongerListedGoesAfterAWholePass) {
    service_.add_folder("", "doomed", "f-doomed");
    const fs::path path = folder() / "doomed" / "f.txt";
    write_file(path, "x");
    service_.inject(Fault{.method = "POST", .path_prefix = "/api/drive/files", .drop_connection = true});
    ASSERT_FALSE(push(path).has_value());
    ASSERT_TRUE(state_->unconfirmed_uploads->copy().contains(path.string()));
    ASSERT_TRUE(service_.remove("f-doomed"));

    ASSERT_TRUE(pull_folder(*context_, std::nullopt, folder()).has_value());
    EXPECT_TRUE(state_->unconfirmed_uploads->copy().empty());
}

TEST(PathComponentStrings, SplitsLikeThePathType) {
    const struct {
        std::string path;
        std::vector<std::string> texts;
    } cases[] = {
        {"", {}},
        {"a/b.txt", {"a", "b.txt"}},
        {"/home//u/./sync/", {"\\", "home", "u", "sync"}},
        {"./a/..", {".", "a", ".."}},
        {"d\xff\xfe/x", {"d\xef\xbf\xbd\xef\xbf\xbd", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_component_strings(c.path), c.texts);
    }
}

}  // namespace
}  // namespace velnor::sync
