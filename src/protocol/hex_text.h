// Hex text for the tools: the simulator's log and card image, the trace
// decoder's output. The library's own codec, with its fixed buffers and
// status codes, is the exported one in convert/hex.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace icrw::protocol {

// Upper-case digit pairs with `separator` between bytes: "60 01 36" with
// " ", "600136" with "".
std::string hex_text(std::span<const uint8_t> bytes, std::string_view separator = {});

// Digit pairs of either case to bytes; nullopt for an odd length or any
// character that is not a hex digit.
std::optional<std::vector<uint8_t>> hex_parse(std::string_view text);

}  // namespace icrw::protocol
