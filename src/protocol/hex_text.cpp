// Hex text for the tools (see hex_text.h).
#include "protocol/hex_text.h"

#include "protocol/hex_digits.h"

namespace icrw::protocol {

namespace {

// Turns bytes into upper-case hex text and back; digit_value takes either case, and its -1 for any
// other character makes hex_parse refuse the whole text.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string hex_text(std::span<const uint8_t> bytes, std::string_view separator) {
    std::string text;
    // Counts one separator too many, as none precedes the first byte: three bytes with " " reserve
    // 9 and fill 8.
    text.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += separator;
        text.push_back(hex_digit(bytes[i] >> 4));
        text.push_back(hex_digit(bytes[i] & 0x0Fu));
    }
    return text;
}

std::optional<std::vector<uint8_t>> hex_parse(std::string_view text) {
    // An even length keeps text[i + 1] in range below; empty text passes and gives an empty
    // vector, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit_value(text[i]);
        const int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Both values are 0 to 15 here: "3C" gives 3 << 4 | 12, 0x3C.
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace icrw::protocol
