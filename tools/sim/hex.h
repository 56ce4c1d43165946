// Hex text for the simulator: the log shows bytes as spaced pairs, the card
// image stores blocks as unspaced upper-case pairs. Both forms come from the
// tools' one hex text in protocol/hex_text.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/hex_text.h"

namespace sim {

// "60 01 36" with separator ' ', "600136" with separator '\0'.
inline std::string hex_text(std::span<const uint8_t> bytes, char separator = ' ') {
    return icrw::protocol::hex_text(bytes, separator == '\0' ? std::string_view{} : std::string_view{&separator, 1});
}

// Digit pairs of either case to bytes; nullopt for an odd length or any
// character that is not a hex digit.
using icrw::protocol::hex_parse;

}  // namespace sim
