/*
 * Encodes bytes as padded standard base64 and decodes it back, using the alphabet string for
 * encoding and a 256-entry reverse table built at compile time for decoding.
 */
#include "framework/plugins/base64.h"

#include <array>
#include <cstdint>

namespace velnor::fw::plugins {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> reverse_alphabet() {
    std::array<int, 256> table{};
    // Every byte outside the alphabet, '=' included, maps to -1 so the decoder can reject it.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = int(i);
    return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte yields two characters and "==", two leftover bytes yield three characters
    // and "=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    static constexpr auto reverse = reverse_alphabet();
    if (text.size() % 4 != 0) return std::unexpected("invalid base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding is counted only in the final quad: "==" gives pad 2, a lone trailing "=" pad 1;
        // an '=' anywhere else hits the -1 table entry and fails.
        int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int v = k >= 4 - pad ? 0 : reverse[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::unexpected("invalid base64: unexpected character");
            n = n << 6 | std::uint32_t(v);
        }
        out += char(n >> 16 & 255);
        // Pad 1 keeps two bytes of the quad, pad 2 keeps one.
        if (pad < 2) out += char(n >> 8 & 255);
        if (pad < 1) out += char(n & 255);
    }
    return out;
}

}  // namespace velnor::fw::plugins
