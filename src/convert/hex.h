// Hex text codec, shared by the exports and by the library itself.
//
// Hex text is two characters per byte, high nibble first. Decoding accepts
// any character: a digit's value follows the reader's rule (below), so
// non-hex characters still yield a nibble rather than an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/hex_digits.h"

namespace icrw {

inline constexpr std::size_t kMaxHexTextLength = 1024;  // hextoascii input
inline constexpr std::size_t kMaxHexBytes = 512;        // asciitohex input

// Nibble value of a hex character taken as an unsigned code.
constexpr uint8_t hex_nibble(unsigned char c) {
    const unsigned value = (c >= '0' && c <= '9') ? c - 0x30u : (c <= 0x60 ? c - 0x37u : c - 0x57u);
    return static_cast<uint8_t>(value & 0x0Fu);
}

using protocol::hex_digit;

// Decodes `pairs` character pairs of `text` into `out`. Safe when `out`
// starts at or before `text`; every other overlap goes through a copy.
void hex_decode(const char* text, std::size_t pairs, uint8_t* out);

// Encodes `length` bytes as upper-case hex into `out` (no NUL). Safe for any
// overlap of the two areas.
void hex_encode(const uint8_t* data, std::size_t length, char* out);

}  // namespace icrw
