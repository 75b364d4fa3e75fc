#pragma once
// The simulation's only source of chance: SplitMix64 with its own range
// reductions, so one seed gives one schedule on every machine and library
// (the standard distributions may differ between implementations).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor::sim {

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 for n == 0.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Uniform in [low, high].
    int between(int low, int high) { return low + static_cast<int>(below(static_cast<std::uint64_t>(high - low) + 1)); }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

    // An index drawn by the weights; the weights must not all be 0.
    std::size_t weighted(const std::vector<int>& weights) {
        int total = 0;
        for (int w : weights) total += w;
        int roll = static_cast<int>(below(static_cast<std::uint64_t>(total)));
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (roll < weights[i]) return i;
            roll -= weights[i];
        }
        return weights.size() - 1;
    }

    std::string bytes(std::size_t count) {
        std::string out(count, '\0');
        for (std::size_t i = 0; i < count; i += 8) {
            const std::uint64_t word = next();
            for (std::size_t k = 0; k < 8 && i + k < count; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
        }
        return out;
    }

private:
    std::uint64_t state_;
};

}  // namespace velnor::sim
