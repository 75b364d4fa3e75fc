#pragma once
// One wait over several sources (receivers and timers). Every wait starts
// with all sources enabled and draws its start index uniformly, so that no
// source starves another when several are ready at once. Each round looks at
// the enabled sources once, from the start index on, wrapping around: the
// first ready one ends the wait with its item; a closed one is disabled for
// the rest of this wait. When no source is ready the caller sleeps until one
// of them wakes it, and the round repeats with a new start index.
//
// The result holds the item at the index of its source; none when every
// source has closed (a timer never closes).
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/channel.h"
#include "runtime/fast_rand.h"
#include "runtime/signal.h"

namespace velnor::runtime {

template <class... Sources>
using Selected = std::variant<typename Sources::Item...>;

namespace detail {

template <class Result, std::size_t I, class Source>
bool poll_source(Source& source, bool& enabled, std::optional<Result>& result) {
    if (!enabled) return false;
    auto polled = source.poll();
    if (polled) {
        result.emplace(std::in_place_index<I>, std::move(*polled));
        return true;
    }
    if (polled.error() == TryRecvError::closed) enabled = false;
    return false;
}

template <class Result, class... Sources, std::size_t... Is>
bool poll_at(std::size_t index, std::array<bool, sizeof...(Sources)>& enabled,
             std::optional<Result>& result, std::index_sequence<Is...>, Sources&... sources) {
    bool ready = false;
    ((index == Is ? (ready = poll_source<Result, Is>(sources, enabled[Is], result)) : false), ...);
    return ready;
}

template <class... Sources>
std::optional<Signal::Clock::time_point> earliest_deadline(const Sources&... sources) {
    std::optional<Signal::Clock::time_point> earliest;
    auto consider = [&](std::optional<Signal::Clock::time_point> d) {
        if (d && (!earliest || *d < *earliest)) earliest = d;
    };
    (consider(sources.deadline()), ...);
    return earliest;
}

}  // namespace detail

template <class... Sources>
std::optional<Selected<Sources...>> select(Sources&... sources) {
    using Result = Selected<Sources...>;
    constexpr std::size_t count = sizeof...(Sources);
    static_assert(count > 0);

    auto waker = std::make_shared<Signal>();
    (sources.attach(waker), ...);
    std::array<bool, count> enabled;
    enabled.fill(true);
    std::optional<Result> result;

    for (;;) {
        const auto seen = waker->generation();
        const std::size_t start = random_index(count);
        bool any_enabled = false;
        for (std::size_t step = 0; step < count && !result; ++step) {
            const std::size_t index = (start + step) % count;
            detail::poll_at<Result>(index, enabled, result, std::index_sequence_for<Sources...>{},
                                    sources...);
        }
        if (result) break;
        for (bool e : enabled) any_enabled = any_enabled || e;
        if (!any_enabled) break;
        waker->wait(seen, detail::earliest_deadline(sources...));
    }

    (sources.detach(waker), ...);
    return result;
}

}  // namespace velnor::runtime
