/*
 * Gives each connection a stream that copies every byte it reads into a buffer. The handler
 * reaches that buffer through a thread-local pointer, which is set only while process_request
 * runs. Through the same stream a handler can mark the connection dropped, after which writes fail
 * and no answer goes out. Each read reports the running byte total to the server, which may block
 * that reading thread once for an armed pause. pause_reading_once arms the pause, on_read starts
 * it and wakes any waiters, and resume_reading or the time limit ends it. Each socket serves one
 * request and is then shut down and closed.
 */
#include "tools/test_service/tapped_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>
#include <utility>

namespace velnor::test_service {
namespace {

// Reads and writes give up after 10 seconds without the socket becoming ready.
constexpr int io_timeout_ms = 10'000;

// When the lookup fails, ip and port are left untouched. For a family other than IPv4 or IPv6, ip
// becomes "" and port is left as it was.
void socket_address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// Retries poll when a signal interrupts it. Returns true only if the socket became ready within
// the timeout; a timeout or an error gives false.
bool wait_for(int fd, short events) {
    pollfd entry{fd, events, 0};
    int rc;
    do rc = poll(&entry, 1, io_timeout_ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// A socket stream that copies every byte it reads into `raw`.
class TeeStream final : public httplib::Stream {
public:
    TeeStream(int fd, TappedServer& server) : fd_(fd), server_(server) {}

    bool is_readable() const override { return wait_for(fd_, POLLIN); }
    // A dropped connection reports itself as not writable, so httplib does not try to send an
    // answer on it.
    bool is_writable() const override { return !dropped && wait_for(fd_, POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (!wait_for(fd_, POLLIN)) return -1;
        ssize_t n;
        do n = recv(fd_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            // raw keeps growing for the whole connection, so on_read receives the total read so
            // far, not the size of this read.
            raw.append(ptr, static_cast<size_t>(n));
            // This call may block the thread for the length of a pause before the bytes are
            // returned to httplib.
            server_.on_read(raw.size());
        }
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (dropped) return -1;
        size_t sent = 0;
        while (sent < size) {
            if (!wait_for(fd_, POLLOUT)) return -1;
            // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of
            // a SIGPIPE.
            ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            sent += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    std::string raw;
    bool dropped = false;

private:
    int fd_;
    TappedServer& server_;
};

// Handlers run synchronously inside process_request on the connection's thread. That is how the
// static members find the right connection without being passed one.
thread_local TeeStream* current_stream = nullptr;

}  // namespace

const std::string& TappedServer::current_raw_request() {
    static const std::string none;
    return current_stream ? current_stream->raw : none;
}

void TappedServer::drop_current_connection() {
    if (current_stream) current_stream->dropped = true;
}

void TappedServer::widen_backlog() { ::listen(svr_sock_, 256); }

// Re-arming clears both flags. An earlier resume therefore cannot end the new pause, and
// wait_for_read_pause waits for this pause to begin. A resume that arrives after arming but before
// the pause starts makes that pause end at once.
void TappedServer::pause_reading_once(std::size_t after, std::chrono::milliseconds pause) {
    std::lock_guard lock(pause_mutex_);
    read_pause_ = ReadPause{after, pause};
    pausing_ = false;
    resumed_ = false;
}

void TappedServer::resume_reading() {
    {
        std::lock_guard lock(pause_mutex_);
        resumed_ = true;
    }
    pause_begun_.notify_all();
}

bool TappedServer::wait_for_read_pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(pause_mutex_);
    return pause_begun_.wait_for(lock, limit, [&] { return pausing_; });
}

void TappedServer::on_read(std::size_t read_so_far) {
    std::unique_lock lock(pause_mutex_);
    // The exchange disarms the pause before waiting, so only the first connection to pass the
    // threshold pauses. With after=1000 and two reads of 600 bytes, the pause starts on the second
    // read, at a total of 1200.
    if (!read_pause_ || read_so_far < read_pause_->after) return;
    const auto due = std::exchange(read_pause_, std::nullopt);
    pausing_ = true;
    pause_begun_.notify_all();
    // wait_for releases the mutex while it waits, so resume_reading and wait_for_read_pause can
    // run in the meantime. The pause ends at its time limit or as soon as resumed_ is set.
    pause_begun_.wait_for(lock, due->pause, [&] { return resumed_; });
}

bool TappedServer::process_and_close_socket(socket_t sock) {
    bool result;
    {
        TeeStream stream(sock, *this);
        current_stream = &stream;
        bool connection_closed = false;
        // Passing true asks httplib to close the connection after this single request, so no
        // socket carries a second one.
        result = process_request(stream, true, connection_closed, [](httplib::Request&) {});
        // The pointer is cleared before the stream is destroyed. Between connections,
        // current_raw_request therefore returns "" and never reaches a dead object.
        current_stream = nullptr;
    }
    // Runs for dropped connections too. A request that was marked dropped ends here with no answer
    // bytes sent.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return result;
}

}  // namespace velnor::test_service
