#pragma once
// An httplib server that keeps the raw bytes of each request it reads, so the
// service can log headers in their arrival order (httplib's own header map is
// sorted), that can drop a connection without answering, and that can stop
// reading a request part-way, as a service slow to take a body would.
//
// Every connection carries one request: answers say "Connection: close", which
// keeps a client from silently retrying a dropped request on a reused socket.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace velnor::test_service {

class TappedServer : public httplib::Server {
public:
    // The raw bytes read so far on the connection whose request the calling
    // thread is handling; "" outside a handler.
    static const std::string& current_raw_request();
    // Closes the current connection once the handler returns, with no answer.
    static void drop_current_connection();

    // httplib listens with a backlog of 5; bursts of parallel requests need more.
    void widen_backlog();

    // The next connection to have read `after` bytes reads nothing more for `pause`.
    void pause_reading_once(std::size_t after, std::chrono::milliseconds pause);
    // Waits at most `limit` until the pause asked for last has begun.
    bool wait_for_read_pause(std::chrono::milliseconds limit);
    // Ends the pause under way (or the next one) before its time.
    void resume_reading();
    // Called by a connection's stream after each read; waits when the pause is due.
    void on_read(std::size_t read_so_far);

private:
    bool process_and_close_socket(socket_t sock) override;

    struct ReadPause {
        std::size_t after;
        std::chrono::milliseconds pause;
    };
    std::mutex pause_mutex_;
    std::condition_variable pause_begun_;
    std::optional<ReadPause> read_pause_;
    bool pausing_ = false;
    bool resumed_ = false;
};

}  // namespace velnor::test_service
