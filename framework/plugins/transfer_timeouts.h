#pragma once
// How long a page's request may take to get anywhere: the engine's rules, so
// a service that never answers ends in an error instead of a page waiting
// for ever. There is no bound on the whole exchange: a large body may take
// its time as long as bytes keep moving.
#include <chrono>

namespace velnor::fw::plugins {

struct TransferTimeouts {
    std::chrono::milliseconds connect{30'000};
    // An exchange that moves no byte for this long is abandoned (whole seconds, at least one).
    std::chrono::milliseconds stall{60'000};
};

}  // namespace velnor::fw::plugins
