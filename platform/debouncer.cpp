/*
 * Gathers watcher events into one queue per path, guarded by a mutex, and merges each new event
 * with what that path is already waiting with. A background thread wakes every tick and removes
 * the queues that have been quiet for the timeout. It hands their events to the handler as one
 * batch, in arrival order, with any collected errors delivered first. The handler runs with the
 * lock released, so a slow handler does not block add. create starts the State and its thread
 * before the Watcher, whose sink keeps State alive through a shared_ptr.
 */
#include "platform/debouncer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velnor::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// seq comes from one counter shared by all paths, so sorting on it restores arrival order after
// the per-path queues are merged.
struct Waiting {
    std::uint64_t seq;
    WatchEvent event;
};

// last is set by every event that reaches the path, including one merged away, so any activity
// restarts the quiet period.
struct PathQueue {
    std::vector<Waiting> events;
    Clock::time_point last;
};

bool is_rename(const WatchEvent& event) {
    return event.kind == EventKind::modify && event.detail == EventDetail::name;
}

// Index of the create waiting since the last remove, if any.
std::optional<std::size_t> waiting_create(const PathQueue& queue) {
    // Scans backward so that only events after the last remove count: [create, remove, create]
    // gives index 2, and [create, remove] gives none.
    for (std::size_t i = queue.events.size(); i-- > 0;) {
        const auto kind = queue.events[i].event.kind;
        if (kind == EventKind::remove) return std::nullopt;
        if (kind == EventKind::create) return i;
    }
    return std::nullopt;
}

// Same backward scan: a modify before the last remove does not suppress a new one.
bool waiting_modify(const PathQueue& queue, EventDetail detail) {
    for (std::size_t i = queue.events.size(); i-- > 0;) {
        const auto& event = queue.events[i].event;
        if (event.kind == EventKind::remove) return false;
        if (event.kind == EventKind::modify && event.detail == detail) return true;
    }
    return false;
}

}  // namespace

class Debouncer::State {
public:
    // tick defaults to a quarter of the timeout, e.g. 2000 ms gives 500 ms. With integer division,
    // a 3 ms timeout gives 0, which the next line raises to 1 ms so the schedule still advances.
    State(DebounceTimings timings, DebounceHandler handler)
        : timeout_(timings.timeout), tick_(timings.tick.value_or(timings.timeout / 4)),
          handler_(std::move(handler)) {
        if (tick_ <= Clock::duration::zero()) tick_ = std::chrono::milliseconds(1);
        // The thread starts in the body, after every member it reads has been constructed.
        thread_ = std::thread([this] { run(); });
    }

    // stopping_ is set under the lock so the wait predicate in run cannot miss it; join waits for
    // any delivery still in progress.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void add_error(std::string error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(error));
    }

    void add(WatchEvent event) {
        // Queues are keyed by the first path, so an event without paths has nowhere to go.
        if (event.paths.empty()) return;
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        switch (event.kind) {
        case EventKind::create: add_create(std::move(event), now); break;
        case EventKind::modify:
            // A rename that does not carry exactly two paths is handled as an ordinary modify.
            if (is_rename(event) && event.paths.size() == 2) {
                add_rename(std::move(event), now);
            } else {
                add_modify(std::move(event), now);
            }
            break;
        case EventKind::remove: add_remove(std::move(event), now); break;
        case EventKind::access: {
            PathQueue& queue = touch(event.paths.front(), now);
            // The access still refreshes the quiet time through touch, even when it is not kept.
            if (queue.events.empty()) append(queue, std::move(event));
            break;
        }
        case EventKind::any:
        // any and other events are queued without merging.
        case EventKind::other: append(touch(event.paths.front(), now), std::move(event)); break;
        }
    }

private:
    PathQueue& touch(const fs::path& path, Clock::time_point now) {
        PathQueue& queue = queues_[path.native()];
        queue.last = now;
        return queue;
    }

    // Numbers are taken only on append, so events that merge away use no seq.
    void append(PathQueue& queue, WatchEvent event) { queue.events.push_back({next_seq_++, std::move(event)}); }

    void add_create(WatchEvent event, Clock::time_point now) {
        PathQueue& queue = touch(event.paths.front(), now);
        if (!waiting_create(queue)) append(queue, std::move(event));
    }

    void add_modify(WatchEvent event, Clock::time_point now) {
        PathQueue& queue = touch(event.paths.front(), now);
        // A modify that adds nothing still restarted the timer through touch.
        if (waiting_create(queue) || waiting_modify(queue, event.detail)) return;
        append(queue, std::move(event));
    }

    void add_remove(WatchEvent event, Clock::time_point now) {
        const std::string key = event.paths.front().native();
        PathQueue& queue = touch(event.paths.front(), now);
        // Renames survive a remove because they carry the path's other name.
        std::erase_if(queue.events, [](const Waiting& w) {
            return w.event.kind == EventKind::access || (w.event.kind == EventKind::modify && !is_rename(w.event));
        });
        // Cancels the create and everything after it. [remove, create] followed by a remove leaves
        // [remove], and the new remove is not added. A queue emptied this way is dropped so the
        // path is not delivered.
        if (auto created = waiting_create(queue)) {
            queue.events.erase(queue.events.begin() + static_cast<std::ptrdiff_t>(*created), queue.events.end());
            if (queue.events.empty()) queues_.erase(key);
            return;
        }
        append(queue, std::move(event));
    }

    void add_rename(WatchEvent event, Clock::time_point now) {
        const fs::path from = event.paths.front();
        const fs::path to = event.paths.back();
        // Looked up with find, not touch, so no queue is made for the old path.
        if (auto found = queues_.find(from.native()); found != queues_.end()) {
            if (auto created = waiting_create(found->second)) {
                auto& events = found->second.events;
                events.erase(events.begin() + static_cast<std::ptrdiff_t>(*created), events.end());
                if (events.empty()) queues_.erase(found);
                // Goes through add_create so it merges with a create already waiting on the new
                // path; the original event time is kept.
                add_create(WatchEvent{EventKind::create, EventDetail::none, {to}, event.time}, now);
                return;
            }
        }
        // Events already waiting under the old path stay there and are delivered separately.
        append(touch(to, now), std::move(event));
    }

    void run() {
        auto next_tick = Clock::now() + tick_;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The predicate makes spurious wakeups wait again; only a stop or the tick time ends
            // the wait.
            wake_.wait_until(lock, next_tick, [&] { return stopping_; });
            if (stopping_) break;
            next_tick += tick_;
            const auto now = Clock::now();
            // When a handler runs past more than one tick, missed ticks are skipped rather than
            // fired back to back. With a 500 ms tick and a 1.3 s delivery, next_tick is still in
            // the past, so the next tick becomes now plus 500 ms.
            if (next_tick < now) next_tick = now + tick_;

            // Both are taken under the lock, then delivered without it.
            WatchErrors errors = std::exchange(errors_, {});
            DebouncedBatch batch = take_quiet(now);
            lock.unlock();
            if (!errors.empty()) hand_on(std::unexpected(std::move(errors)));
            if (!batch.empty()) hand_on(std::move(batch));
            lock.lock();
        }
    }

    // An exception must not end this thread (and the process with it): the
    // delivery that threw is lost, the next ones still go out.
    void hand_on(DebounceResult result) {
        try {
            handler_(std::move(result));
        } catch (...) {
        }
    }

    DebouncedBatch take_quiet(Clock::time_point now) {
        std::vector<Waiting> ready;
        for (auto it = queues_.begin(); it != queues_.end();) {
            // Quiet means no event for at least the timeout; since the check runs only at ticks,
            // delivery can come up to one tick later.
            if (now - it->second.last >= timeout_) {
                std::move(it->second.events.begin(), it->second.events.end(), std::back_inserter(ready));
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
        // unordered_map iteration order is arbitrary, so sorting by seq restores arrival order
        // across paths.
        std::sort(ready.begin(), ready.end(), [](const Waiting& a, const Waiting& b) { return a.seq < b.seq; });
        DebouncedBatch batch;
        batch.reserve(ready.size());
        for (auto& waiting : ready) batch.push_back(std::move(waiting.event));
        return batch;
    }

    const Clock::duration timeout_;
    Clock::duration tick_;
    DebounceHandler handler_;
    std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<std::string, PathQueue> queues_;
    WatchErrors errors_;
    std::uint64_t next_seq_ = 0;
    std::thread thread_;
};

std::expected<std::unique_ptr<Debouncer>, std::string> Debouncer::create(DebounceTimings timings,
                                                                         DebounceHandler handler) {
    std::shared_ptr<State> state;
    try {
        // Constructing State starts its thread, which is where std::system_error can come from.
        state = std::make_shared<State>(timings, std::move(handler));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("debouncer thread: ") + error.what());
    }
    // Each callback holds the shared_ptr, so State stays alive for any sink call the Watcher
    // makes.
    WatchSink sink{
        [state](WatchEvent event) { state->add(std::move(event)); },
        [state](std::string error) { state->add_error(std::move(error)); },
    };
    auto watcher = Watcher::create(std::move(sink));
    if (!watcher) {
        // Joins the already started thread before the error is returned.
        state->stop();
        return std::unexpected(watcher.error());
    }
    return std::unique_ptr<Debouncer>(new Debouncer(std::move(state), std::move(*watcher)));
}

Debouncer::Debouncer(std::shared_ptr<State> state, std::unique_ptr<Watcher> watcher)
    : state_(std::move(state)), watcher_(std::move(watcher)) {}

Debouncer::~Debouncer() {
    watcher_.reset();
    state_->stop();
}

std::expected<void, std::string> Debouncer::watch_recursive(const fs::path& root) {
    return watcher_->watch_recursive(root);
}

std::vector<fs::path> Debouncer::unwatched() const { return watcher_->unwatched(); }

std::vector<fs::path> Debouncer::retry_unwatched() { return watcher_->retry_unwatched(); }

bool Debouncer::alive() const { return watcher_->alive(); }

}  // namespace velnor::platform
