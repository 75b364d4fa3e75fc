// push_file against the test service on loopback, with a real state database.
#include "src/sync/push.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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

#include "src/sync/download.h"
#include "src/sync/events.h"
#include "src/sync/hash.h"
#include "src/sync/push_retry.h"
#include "tests/support/sync/files.h"
#include "tests/support/sync/service_fixture.h"
#include "tools/test_service/test_service.h"

namespace velnor::sync {
namespace {

namespace fs = std::filesystem;
using test_service::Fault;
using test_service::ItemType;
using test_service::ReceivedRequest;
using test_support::ServiceStateTest;
using test_support::write_file;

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
    PushTest() : ServiceStateTest("velnor-push") {}

    fs::path write(const fs::path& relative, const std::string& content) {
        const fs::path path = folder() / relative;
        write_file(path, content);
        return path;
    }

    std::expected<void, std::string> push(const fs::path& path) { return push_file(*context_, path); }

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
        {"name that is not UTF-8", "r\xff.txt", "x", "r\xef\xbf\xbd.txt"},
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
                              "GET /api/drive/files",
                              "POST /api/drive/files file=y.txt parentId=d-first",
                          }));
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

TEST_F(PushTest, LinkToAFileUploadsTheTargetsContentUnderTheLinksName) {
    const fs::path target = temp_.path() / "outside.txt";
    std::ofstream(target) << "target";
    const fs::path link = folder() / "link.txt";
    fs::create_symlink(target, link);

    ASSERT_TRUE(push(link).has_value());

    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=link.txt"});
    EXPECT_EQ(service_.find("", "link.txt")->content, "target");
    EXPECT_EQ(row(link)->hash, *sha256_hex("target"));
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
        exec("INSERT INTO sync_state (local_path, remote_uid, hash_sha256, size, mtime_local, version_remote, "
             "updated_at_remote) VALUES ('" + path.string() + "', 'old-uid" + std::to_string(n) +
             "', 'old-hash', 3, 1, 4, 'then')");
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
    exec("INSERT INTO sync_state (local_path, remote_uid, hash_sha256) VALUES ('" + path.string() + "', NULL, '" +
         *sha256_hex("same") + "')");
    ASSERT_TRUE(push(path).has_value());
    EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/drive/files file=c.txt"});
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
// length taken for synced: such a push is an error, the row says what the
// service got when it got something (so the next pull does not take it for a
// change made elsewhere), and once the file holds still the next push sends it whole.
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
        std::expected<void, std::string> pushed;
        std::thread pushing([&] { pushed = push(path); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.change(path);
        pushing.join();

        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error(), error);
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
    service_.pause_reading_once(1024 * 1024, std::chrono::milliseconds(2'000));
    std::expected<void, std::string> pushed;
    std::thread pushing([&] { pushed = push(path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    write_file(path, rewritten);
    pushing.join();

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
    const fs::path path = write(".velnor-part-12345-0123456789abcdef", "partial");
    ASSERT_TRUE(push(path).has_value());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(row(path).has_value());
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
