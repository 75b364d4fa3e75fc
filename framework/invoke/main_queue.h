#pragma once
// The one road from any thread to the GTK main thread. Events to the page,
// plugin replies and window requests all travel it, so they keep the order in
// which they were posted; mixing GLib's idle and invoke calls would not.
#include <deque>
#include <functional>
#include <mutex>

namespace velnor::fw {

class MainQueue {
public:
    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread. `job` runs on the main thread after every job posted before it.
    void post(std::function<void()> job);

    // Main thread, once the loop has ended and before the windows go: the jobs
    // still waiting are dropped here, while what they refer to still lives.
    // Jobs posted later (by tasks still running) are kept and never run: their
    // captures may hold WebKit references that only the main thread may drop.
    void close();

private:
    static int drain(void* self);

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace velnor::fw
