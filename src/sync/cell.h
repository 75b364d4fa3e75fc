#pragma once
// A cell: one value behind its own exclusive lock, shared by reference count
// between the state, the commands and the tasks. The lock is held for one
// copy, one store or one call of `with_lock` (one statement), never across a
// wait.
//
// A cell of the state has a rank (`CellRank`, in the state's field order).
// A thread may take a cell only while every cell it already holds has a
// lower rank: `with_locks` takes its cells in argument order, so they must
// be given lowest first, and a statement that takes another cell inside
// `with_lock` must take a higher one. Any other order could deadlock against
// a thread that takes the same two the right way round, so it ends the
// process at once with both ranks named, in every build. Cells without a
// rank (`CellRank::none`) stand apart: they are never taken with another.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

namespace velnor::sync {

enum class CellRank : std::uint8_t {
    none = 0,
    settings,
    db,
    self_writes,
    running,
    last_push_at,
    last_pull_at,
    last_error,
    unconfirmed_uploads,
    push_refusals,
    push_sender,
    remote_folders,
    runs,
};

std::string_view rank_name(CellRank rank);

namespace detail {

// The ranks the calling thread holds. `take_rank` ends the process when the
// thread holds `rank` or one above it; a rank may be released in any order.
void take_rank(CellRank rank);
void release_rank(CellRank rank);

// The cell's mutex, taken only after its rank passed the check.
class RankedLock {
public:
    RankedLock(std::mutex& mutex, CellRank rank) : rank_(rank) {
        if (rank_ != CellRank::none) take_rank(rank_);
        lock_ = std::unique_lock(mutex);
    }
    RankedLock(RankedLock&& other) noexcept
        : rank_(std::exchange(other.rank_, CellRank::none)), lock_(std::move(other.lock_)) {}
    RankedLock& operator=(RankedLock&&) = delete;
    ~RankedLock() {
        if (!lock_.owns_lock()) return;
        lock_.unlock();
        if (rank_ != CellRank::none) release_rank(rank_);
    }

private:
    CellRank rank_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace detail

template <class T>
class Cell {
public:
    explicit Cell(T value, CellRank rank = CellRank::none) : rank_(rank), value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    CellRank rank() const { return rank_; }

    T copy() const {
        detail::RankedLock lock(mutex_, rank_);
        return value_;
    }

    void store(T value) {
        T previous = [&] {
            detail::RankedLock lock(mutex_, rank_);
            return std::exchange(value_, std::move(value));
        }();
        // `previous` is destroyed here, after the lock is released.
    }

    template <class F>
    decltype(auto) with_lock(F&& statement) {
        detail::RankedLock lock(mutex_, rank_);
        return std::forward<F>(statement)(value_);
    }

    template <class F>
    decltype(auto) with_lock(F&& statement) const {
        detail::RankedLock lock(mutex_, rank_);
        return std::forward<F>(statement)(std::as_const(value_));
    }

    template <class F, class... Cells>
    friend decltype(auto) with_locks(F&& statement, Cells&... cells);

private:
    const CellRank rank_;
    mutable std::mutex mutex_;
    T value_;
};

template <class T>
using CellRef = std::shared_ptr<Cell<T>>;

template <class T>
CellRef<T> make_cell(T value, CellRank rank = CellRank::none) {
    return std::make_shared<Cell<T>>(std::move(value), rank);
}

// Locks every cell, in argument order (lowest rank first), and calls
// `statement` with their values.
template <class F, class... Cells>
decltype(auto) with_locks(F&& statement, Cells&... cells) {
    // A braced list is evaluated left to right: the locks are taken in argument order.
    std::tuple<decltype(detail::RankedLock(cells.mutex_, cells.rank_))...> held{
        detail::RankedLock(cells.mutex_, cells.rank_)...};
    return std::forward<F>(statement)(cells.value_...);
}

}  // namespace velnor::sync
