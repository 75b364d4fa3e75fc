// Files picked or dropped this run, sent in a form by reference: the HTTP
// plugin streams them from disk on its transfer thread. The service must get
// the same part as when the page sends the bytes itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <fstream>
#include <thread>

#include "framework/plugins/base64.h"
#include "framework/plugins/file_scope.h"
#include "framework/plugins/plugins.h"
#include "support/test_host.h"

namespace velnor::fw {
namespace {

using testing::call;
using testing::request;
using testing::text_of;

Scope scope_of(const std::string& origin) { return Scope{{Json{{"url", origin + "/**"}}}, {}}; }

std::string bytes_of_size(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 7919) >> 3);
    return bytes;
}

// Records each upload's parts and length as the service sees them.
class UploadService {
public:
    UploadService() {
        server_.Post("/api/drive/files", [this](const httplib::Request& req, httplib::Response& res) {
            std::string parts;
            for (const auto& [name, file] : req.files)
                parts += "[" + name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "]";
            std::lock_guard lock(mutex_);
            seen_.push_back({parts, req.get_header_value("Content-Length")});
            res.status = 201;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~UploadService() {
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

class FileUploadTest : public ::testing::Test {
protected:
    void SetUp() override { plugin->setup(host); }

    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = files.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    InvokeResult upload(const std::string& origin, Json file_part) {
        Json form = Json::array({std::move(file_part), {{"name", "parentId"}, {"value", "p1"}}});
        auto rid = call(*plugin, host,
                        request("fetch", {{"method", "POST"}, {"url", origin + "/api/drive/files"}, {"body", {{"form", form}}}},
                                scope_of(origin)));
        if (!rid) return rid;
        return call(*plugin, host, request("fetch_send", {{"rid", *rid}}));
    }

    testing::TempDir files;
    testing::TempDir data;
    testing::TestHost host{data.path()};
    std::shared_ptr<FileScope> scope = std::make_shared<FileScope>();
    PluginPtr plugin = make_http_plugin(scope);
};

TEST_F(FileUploadTest, AFileByReferenceReachesTheServiceAsItsBytesWould) {
    UploadService service;
    const std::string bytes = bytes_of_size(3 * 1024 * 1024 + 17);
    auto plain = write("clip.bin", bytes);
    auto odd = write("caf\xE9 %.bin", bytes);  // a name that is not UTF-8
    scope->admit(plain);
    scope->admit(odd);
    gchar* odd_uri = g_filename_to_uri(odd.c_str(), nullptr, nullptr);
    const std::string odd_ref = odd_uri;
    g_free(odd_uri);

    const Json inline_part = {{"name", "file"}, {"filename", "clip.bin"}, {"type", "video/mp4"}, {"base64", plugins::base64_encode(bytes)}};
    const Json parts[] = {
        inline_part,
        {{"name", "file"}, {"filename", "clip.bin"}, {"type", "video/mp4"}, {"file", plain.string()}},
        {{"name", "file"}, {"filename", "clip.bin"}, {"type", "video/mp4"}, {"file", odd_ref}},
    };
    for (const Json& part : parts) {
        auto meta = upload(service.origin(), part);
        ASSERT_TRUE(meta) << text_of(meta);
        EXPECT_EQ((*meta)["status"], 201);
    }
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "[file|clip.bin|video/mp4|" + bytes + "][parentId|||p1]");
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].first == seen[0].first) << "upload " << i << " differs";
        EXPECT_EQ(seen[i].second, seen[0].second) << "upload " << i;
    }
}

TEST_F(FileUploadTest, OnlyFilesPickedOrDroppedThisRunAreSent) {
    UploadService service;
    auto admitted = write("ok.txt", "ok");
    auto other = write("secret.txt", "secret");
    scope->admit(admitted);
    std::filesystem::create_symlink(other, files.path() / "link.txt");
    std::filesystem::create_directory(files.path() / "dir");
    scope->admit(files.path() / "dir");
    struct Case {
        Json file;
        std::string error;
    };
    const Case cases[] = {
        {other.string(), "path not allowed on the configured scope: " + other.string()},
        {(files.path() / "link.txt").string(), "path not allowed on the configured scope: " + (files.path() / "link.txt").string()},
        {(files.path() / "x/../secret.txt").string(), "path not allowed on the configured scope: "},
        {"/etc/passwd", "path not allowed on the configured scope: /etc/passwd"},
        {"relative.txt", "not a file reference"},
        {"file://host.example/etc/passwd", "not a file reference"},
        {std::string("/tmp/a\0b", 8), "not a file reference"},
        {42, "file must be a path or a file: URI"},
        {(files.path() / "dir").string(), "error sending request for url ("},
    };
    for (const Case& c : cases) {
        auto meta = upload(service.origin(), {{"name", "file"}, {"filename", "f"}, {"file", c.file}});
        ASSERT_FALSE(meta) << c.file.dump();
        EXPECT_NE(meta.error().get<std::string>().find(c.error), std::string::npos) << c.file.dump() << " → " << meta.error();
    }
    EXPECT_TRUE(service.seen().empty());
    auto meta = upload(service.origin(), {{"name", "file"}, {"filename", "ok.txt"}, {"file", admitted.string()}});
    ASSERT_TRUE(meta) << text_of(meta);
    EXPECT_EQ(service.seen().size(), 1u);
}

// A service that takes the connection but reads nothing until released, so
// the transfer stalls with most of the file still unsent.
class StalledService {
public:
    StalledService() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listener_, 1);
        thread_ = std::thread([this] {
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            accepted_ = true;
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            char buffer[65536];
            timeval wait{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            while (read(client, buffer, sizeof buffer) > 0) {
            }
            close(client);
        });
    }
    ~StalledService() {
        released_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool accepted() const { return accepted_; }
    void release() { released_ = true; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> accepted_{false}, released_{false};
    std::thread thread_;
};

TEST_F(FileUploadTest, AFileChangedWhileItIsSentFailsTheUpload) {
    using Change = void (*)(const std::filesystem::path&);
    const std::pair<const char*, Change> changes[] = {
        {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1024); }},
        {"grown", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"rewritten in place", [](const std::filesystem::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(10);
             f << "edited";
         }},
    };
    for (const auto& [what, change] : changes) {
        StalledService service;
        auto path = write("big.bin", bytes_of_size(48 * 1024 * 1024));
        scope->admit(path);
        auto rid = call(*plugin, host,
                        request("fetch",
                                {{"method", "POST"},
                                 {"url", service.origin() + "/api/drive/files"},
                                 {"body", {{"form", Json::array({{{"name", "file"}, {"filename", "big.bin"}, {"file", path.string()}}})}}}},
                                scope_of(service.origin())));
        ASSERT_TRUE(rid) << text_of(rid);
        for (int i = 0; i < 500 && !service.accepted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(service.accepted()) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket's buffers fill up
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change(path);
        service.release();
        auto meta = call(*plugin, host, request("fetch_send", {{"rid", *rid}}));
        ASSERT_FALSE(meta) << what << ": " << text_of(meta);
        EXPECT_NE(meta.error().get<std::string>().find("big.bin changed while it was being sent"), std::string::npos)
            << what << ": " << meta.error();
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace velnor::fw
