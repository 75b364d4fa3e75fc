#pragma once
// Unbounded first-in first-out channel with any number of senders and one
// receiver. Sending never waits. The channel closes for the receiver when the
// last sender is gone (items already sent are still delivered first). Once the
// receiver is gone every send fails and the item is dropped; items still
// queued are discarded with it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/signal.h"

namespace velnor::runtime {

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Signal> waker;

    // Called with `mutex` held.
    void wake() {
        changed.notify_all();
        if (waker) waker->notify();
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { acquire(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (or this sender is empty); the item is dropped.
    bool send(T item) const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->items.push_back(std::move(item));
        core_->wake();
        return true;
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { acquire(); }

    void acquire() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void release() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->wake();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    using Item = T;

    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next item; none once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->changed.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
        return pop_locked();
    }

    // Waits at most until `deadline`; TryRecvError::empty when it passed first.
    std::expected<T, TryRecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(core_->mutex);
        core_->changed.wait_until(lock, deadline,
                                  [&] { return !core_->items.empty() || core_->senders == 0; });
        return try_pop_locked();
    }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(core_->mutex);
        return try_pop_locked();
    }

    // The source interface of select().
    std::expected<T, TryRecvError> poll() { return try_recv(); }
    std::optional<Signal::Clock::time_point> deadline() const { return std::nullopt; }
    void attach(std::shared_ptr<Signal> waker) {
        std::lock_guard lock(core_->mutex);
        core_->waker = std::move(waker);
    }
    void detach(const std::shared_ptr<Signal>&) {
        std::lock_guard lock(core_->mutex);
        core_->waker.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop_locked() {
        if (core_->items.empty()) return std::nullopt;
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        return item;
    }
    std::expected<T, TryRecvError> try_pop_locked() {
        if (auto item = pop_locked()) return std::move(*item);
        return std::unexpected(core_->senders == 0 ? TryRecvError::closed : TryRecvError::empty);
    }
    void close() {
        if (!core_) return;
        std::deque<T> discarded;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->waker.reset();
            discarded.swap(core_->items);
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velnor::runtime
