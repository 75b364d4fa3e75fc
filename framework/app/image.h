#pragma once
#include <cstdint>
#include <vector>

namespace velnor::fw {

// Uncompressed 8-bit RGBA, rows top to bottom.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

}  // namespace velnor::fw
