#pragma once
// An httplib server that keeps the raw bytes of each request it reads, so the
// service can log headers in their arrival order (httplib's own header map is
// sorted), and that can drop a connection without answering.
//
// Every connection carries one request: answers say "Connection: close", which
// keeps a client from silently retrying a dropped request on a reused socket.
#include <httplib.h>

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

private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace velnor::test_service
