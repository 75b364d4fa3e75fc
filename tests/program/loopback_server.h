#pragma once
// A small HTTP server on loopback for the program's tests: each request is
// answered with the raw bytes that the test chose for its path (headers that
// no library would write, such as a value that is not UTF-8), optionally after
// a delay. Port 0 takes a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velnor::testing {

class LoopbackServer {
public:
    struct Answer {
        std::string raw;  // status line, headers and body as sent
        std::chrono::milliseconds delay{0};
    };

    // extra_headers goes in raw before the blank line, so each header must end in CRLF, as in
    // "X-Name: caf\xE9\r\n".
    static std::string ok(std::string_view type, std::string_view body, std::string_view extra_headers = {}) {
        return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" +
               std::string(body);
    }

    // If socket setup fails, fd_ is -1, ok() is false and no thread starts.
    explicit LoopbackServer(std::map<std::string, Answer> answers, int port = 0) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof address;
        // With port 0 the kernel picks the port, and this reads back which one.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // Workers waiting out a delay check stop_, so the joins here do not wait for the full delay.
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& worker : workers_) worker.join();
        if (fd_ >= 0) close(fd_);
    }

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> paths_asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd wait{fd_, POLLIN, 0};
            // The 50 ms poll timeout lets the loop see stop_ without a connection arriving.
            if (poll(&wait, 1, 50) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            workers_.emplace_back([this, client] { answer(client); });
        }
    }

    // Reads only up to the blank line that ends the headers, or until the peer stops sending, and
    // ignores any body.
    void answer(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        auto first_space = request.find(' ');
        auto second_space = request.find(' ', first_space + 1);
        // "GET /api/name?x HTTP/1.1" gives "/api/name?x", which is recorded whole; the lookup
        // below strips it to "/api/name".
        std::string path = first_space == std::string::npos ? "" : request.substr(first_space + 1, second_space - first_space - 1);
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(path);
        }
        auto it = answers_.find(path.substr(0, path.find('?')));
        Answer answer = it == answers_.end() ? Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}
                                              : it->second;
        auto until = std::chrono::steady_clock::now() + answer.delay;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (size_t sent = 0; sent < answer.raw.size();) {
            // MSG_NOSIGNAL makes a peer that has already closed give an error here instead of a
            // SIGPIPE.
            ssize_t n = send(client, answer.raw.data() + sent, answer.raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(client, SHUT_WR);
        close(client);
    }

    std::map<std::string, Answer> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;  // touched by the serving thread only, then joined
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

}  // namespace velnor::testing
