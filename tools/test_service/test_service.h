#pragma once
// An in-process stand-in for the drive service's web API, on real loopback HTTP.
//
// It keeps one account, a tree of folders and files in memory, a log of every
// request it received (headers in arrival order, as sent on the wire) and a
// list of injected faults. All members are safe to call from any thread while
// the service runs; getters return copies.
//
// Routes (all JSON unless noted, errors are {"error": "..."}):
//   POST /api/auth/login            {email, password} → {user}, set-cookie velnor_token
//   POST /api/auth/logout           ends the session of the token sent
//   GET  /api/drive/files[?parentId=]  {files, breadcrumb, storage}
//   GET  /api/drive/files/{uid}     the item with downloadUrl (files only)
//   PUT  /api/drive/files/{uid}     {isDeleted?, isFavorite?, name?} → the item
//   POST /api/drive/files           JSON {name, parentId} → new folder (or the
//                                   existing one of that name), multipart
//                                   {file, parentId?} → new file, or a new
//                                   version of the file of that name there
//   POST /api/drive/share           {fileUid, isPublic, expiresIn} → {shareUrl}
//   GET  /content/{uid}?sig=…       the bytes (the downloadUrl; no headers needed)
//   GET  /s/{code}                  the bytes behind a share link
// Every /api/drive route wants the session token as "Authorization: Bearer …"
// or as the cookie velnor_token; otherwise 401.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::test_service {

struct Header {
    std::string name;
    std::string value;
};

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query exactly as on the request line
    std::string path;    // target before "?", still percent-encoded
    std::optional<std::string> query;  // after "?"; absent when there is no "?"
    std::vector<Header> headers;       // in arrival order
    std::string body;                  // de-chunked bytes

    // First header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// Applies to the next `count` requests whose method and path match; the first
// matching fault wins. A fault with only a delay (or only a stall) lets the
// request proceed.
struct Fault {
    std::string method;        // "" matches every method
    std::string path_prefix;   // compared with the path (no query)
    int status = 0;            // 0 keeps the normal answer
    std::string body;          // sent with `status`
    std::string content_type = "application/json";
    std::vector<Header> headers;  // further answer headers, e.g. Location
    std::chrono::milliseconds delay{0};
    bool drop_connection = false;  // close the socket without any answer
    bool truncate_body = false;    // announce twice the body's length, close after the body
    // Acts on the answer as it would go out (the route's own when `status` is 0):
    // its head and the first half of its body are sent, then nothing for
    // `stall`; then the rest follows, or with `cut_after_stall` the connection
    // closes short of the announced length.
    std::chrono::milliseconds stall{0};
    bool cut_after_stall = false;
    int count = 1;
};

// One content a file held: at its creation and at every new version.
struct StoredContent {
    std::string uid;
    std::string parent_uid;
    std::string name;
    std::int32_t version = 1;
    std::string content;
};

enum class ItemType { folder, file };

struct Item {
    std::string uid;
    std::string name;
    ItemType type = ItemType::file;
    std::string parent_uid;  // "" for the account's root
    std::string mime_type;   // "" for folders
    std::string content;     // files only
    std::int32_t version = 1;
    std::string updated_at;  // ISO 8601, changes with every modification
    bool is_favorite = false;
    bool is_deleted = false;
};

struct Account {
    std::string uid = "usr_demo";
    std::string email = "demo@velnor.test";
    std::string password = "demo-password";
    std::string name = "Demo";
    std::string role = "user";
    std::string plan = "free";
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    Account account;
    std::uint64_t storage_limit = 5ull * 1024 * 1024 * 1024;
};

class TestService {
public:
    explicit TestService(Options options = {});
    ~TestService();  // stops
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // Binds and serves on background threads; returns once it accepts.
    std::expected<void, std::string> start();
    void stop();

    int port() const;
    std::string base_url() const;  // "http://HOST:PORT", no trailing slash

    // Tree set-up; "" as parent is the root. Return the new uid.
    // `uid` "" lets the service pick one.
    std::string add_folder(const std::string& parent_uid, const std::string& name,
                           const std::string& uid = "");
    std::string add_file(const std::string& parent_uid, const std::string& name,
                         std::string bytes,
                         const std::string& mime_type = "application/octet-stream");
    // What an upload and a folder creation do, at once under the state's lock, so
    // that they never race a client's request into a second item of one name:
    // the folder of that name (made when missing); a new version of the file of
    // that name, or a new file. None when a folder is missing or an item of the
    // other kind holds the name.
    std::optional<std::string> folder_named(const std::string& parent_uid, const std::string& name);
    std::optional<std::string> put_file(const std::string& parent_uid, const std::string& name, std::string bytes,
                                        const std::string& mime_type = "application/octet-stream");
    // New content as a new version (version + 1, new updatedAt). False for no such file.
    bool set_file_content(const std::string& uid, std::string bytes);
    bool remove(const std::string& uid);  // gone for good, not trashed

    std::vector<Item> files() const;  // every item, trashed ones too, in creation order
    // Every content any file has held, oldest first; what `remove` dropped too.
    std::vector<StoredContent> content_history() const;
    std::optional<Item> item(const std::string& uid) const;
    // The item called `name` under `parent_uid` (not trashed), if any.
    std::optional<Item> find(const std::string& parent_uid, const std::string& name) const;

    // A session token of the account that is valid until a logout sends it.
    std::string token_for_account() const;
    const Account& account() const;

    std::vector<ReceivedRequest> requests() const;
    void clear_requests();
    // Waits until `done` holds for the log, or the deadline passes; returns the last verdict.
    bool wait_for_requests(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    void inject(Fault fault);
    void clear_faults();
    // The next request to have sent `after` bytes (head included) is not read
    // further for `pause`: its sender blocks once the socket's buffers are full.
    void pause_reading_once(std::size_t after, std::chrono::milliseconds pause);
    // Waits at most `limit` until that request has been held: its body is on the way.
    bool wait_for_read_pause(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Ends that hold before its time.
    void resume_reading();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::test_service
