// Hex text for the simulator: the log shows bytes as spaced pairs, the card
// image stores blocks as unspaced upper-case pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// "60 01 36" with separator ' ', "600136" with separator '\0'.
std::string hex_text(std::span<const uint8_t> bytes, char separator = ' ');

// Digit pairs of either case to bytes; nullopt for an odd length or any
// character that is not a hex digit.
std::optional<std::vector<uint8_t>> hex_parse(std::string_view text);

}  // namespace sim
