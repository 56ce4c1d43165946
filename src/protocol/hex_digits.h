// Hex digits: the one encoder of a nibble as an upper-case digit, under
// the library's codec (convert/hex.h), the tools' hex text (hex_text.h)
// and the request texts the library fixes at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace icrw::protocol {

constexpr char hex_digit(unsigned nibble) {
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// Two digits a byte, high nibble first, and a NUL.
template <std::size_t N>
constexpr std::array<char, 2 * N + 1> hex_array(const std::array<uint8_t, N>& bytes) {
    std::array<char, 2 * N + 1> text{};
    for (std::size_t i = 0; i < N; ++i) {
        text[2 * i] = hex_digit(bytes[i] >> 4);
        text[2 * i + 1] = hex_digit(bytes[i] & 0x0Fu);
    }
    return text;
}

}  // namespace icrw::protocol
