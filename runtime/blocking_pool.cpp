/*
 * A fixed set of detached threads serves one shared queue in order: post appends under the mutex
 * and wakes one waiting thread, and each thread takes the front item under the lock, then runs it
 * with the lock released.
 */
#include "runtime/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velnor::runtime {
namespace {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t size) : size_(size) {
        for (std::size_t i = 0; i < size_; ++i) std::thread([this] { run(); }).detach();
    }

    void post(Work work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        // Notified after the lock is released, so the woken thread need not block on the mutex at
        // once.
        ready_.notify_one();
    }

    std::size_t size() const { return size_; }

private:
    void run() {
        for (;;) {
            Work work;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> queue_;
};

BlockingPool& pool() {
    // Never destroyed: detached tasks may still post work while the process exits.
    static BlockingPool* instance =
        new BlockingPool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
    return *instance;
}

}  // namespace

void post_blocking(Work work) { pool().post(std::move(work)); }

std::size_t blocking_pool_size() { return pool().size(); }

}  // namespace velnor::runtime
