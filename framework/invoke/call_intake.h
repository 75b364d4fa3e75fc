#pragma once
// Where the page's calls come in. A large call arrives in parts (the bridge
// posts them one after the other) and is put together here. The main thread
// reads a small call itself; a large one is read on the intake's thread of
// its own, so that the main thread goes on answering the desktop meanwhile.
// Calls reach the router in the order the page made them: once one is being
// read there, those behind it wait their turn there too.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "framework/invoke/invocation.h"

namespace velnor::fw {

class AppCore;
struct Caller;

class CallIntake {
public:
    explicit CallIntake(AppCore& core);
    CallIntake(const CallIntake&) = delete;
    CallIntake& operator=(const CallIntake&) = delete;
    // Main thread; the calls still waiting are dropped unanswered.
    ~CallIntake();

    // Main thread: `text` is the call's JSON text, answered through `reply` exactly once.
    void take(const Caller& caller, std::string text, Responder::TextReply reply);
    // Main thread: one part of the large call `id` of the caller's window. A
    // part before the last is answered null once kept; the last one with the
    // call's answer. Past the limit of a call, or of what may be arriving,
    // the part is refused and the call's parts dropped.
    void take_part(const Caller& caller, const std::string& id, std::string part, bool last, Responder::TextReply reply);
    // Main thread: the window's page has gone; so have its calls still arriving.
    void drop_parts(const std::string& window_label);

private:
    struct Call;
    void read_calls();

    AppCore& core_;
    std::map<std::pair<std::string, std::string>, std::string> arriving_;  // (window, call id) → the text so far
    size_t arriving_bytes_ = 0;
    size_t unrouted_ = 0;  // calls handed to the thread whose route has not run yet (main thread only)
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call> waiting_;
    bool ending_ = false;
    std::thread thread_;  // started with the first large call
};

}  // namespace velnor::fw
