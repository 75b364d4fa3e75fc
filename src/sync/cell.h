#pragma once
// A cell: one value behind its own exclusive lock, shared by reference count
// between the state, the commands and the tasks. The lock is held for one
// copy, one store or one call of `with_lock` (one statement), never across a
// wait; `with_locks` takes several cells in the order of its arguments, which
// must follow the state's lock order (state.h).
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace velnor::sync {

template <class T>
class Cell {
public:
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(T value) {
        T previous = [&] {
            std::lock_guard lock(mutex_);
            return std::exchange(value_, std::move(value));
        }();
        // `previous` is destroyed here, after the lock is released.
    }

    template <class F>
    decltype(auto) with_lock(F&& statement) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(statement)(value_);
    }

    template <class F>
    decltype(auto) with_lock(F&& statement) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(statement)(std::as_const(value_));
    }

    template <class F, class... Cells>
    friend decltype(auto) with_locks(F&& statement, Cells&... cells);

private:
    mutable std::mutex mutex_;
    T value_;
};

template <class T>
using CellRef = std::shared_ptr<Cell<T>>;

template <class T>
CellRef<T> make_cell(T value) {
    return std::make_shared<Cell<T>>(std::move(value));
}

// Locks every cell, in argument order, and calls `statement` with their values.
template <class F, class... Cells>
decltype(auto) with_locks(F&& statement, Cells&... cells) {
    // A braced list is evaluated left to right: the locks are taken in argument order.
    std::tuple<decltype(std::unique_lock(cells.mutex_))...> held{std::unique_lock(cells.mutex_)...};
    return std::forward<F>(statement)(cells.value_...);
}

}  // namespace velnor::sync
