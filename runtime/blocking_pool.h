#pragma once
// Blocking work (file reads and writes, renames, folder creation) runs on one
// shared pool of threads so that a task can wait for it through a future.
// The pool lives until the process ends. Work should return its failure as a
// value: an exception it throws comes back out of the future's get().
#include <cstddef>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace velnor::runtime {

using Work = std::move_only_function<void()>;

// Hands `work` to the pool; it runs on one of its threads, first in first out.
void post_blocking(Work work);

// Number of threads of the pool.
std::size_t blocking_pool_size();

template <class F>
auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<Result()> task(std::forward<F>(work));
    auto future = task.get_future();
    post_blocking([task = std::move(task)]() mutable { task(); });
    return future;
}

}  // namespace velnor::runtime
