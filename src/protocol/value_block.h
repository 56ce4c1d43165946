// Value blocks of the memory card: a block that holds a signed 32-bit
// amount for increment, decrement, transfer and restore.
//
//     bytes 0-3    the value, least significant byte first
//     bytes 4-7    the value inverted
//     bytes 8-11   the value again
//     bytes 12-15  address, inverted address, address, inverted address
//
// A plain block write sets the address byte; no value operation changes
// it. The simulator keeps its purses in this form, and whatever else makes
// or reads a value block takes the form from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/catalogue.h"
#include "protocol/layout_reason.h"

namespace icrw::protocol {

using BlockBytes = std::array<uint8_t, kBlockSize>;

inline constexpr std::size_t kValueAddressOffset = 12;

// Whether the four address bytes hold an address and its inverse twice.
constexpr bool has_value_address(const BlockBytes& block) {
    const uint8_t a = block[kValueAddressOffset];
    const auto inverse = static_cast<uint8_t>(~a);
    return block[kValueAddressOffset + 1] == inverse && block[kValueAddressOffset + 2] == a &&
           block[kValueAddressOffset + 3] == inverse;
}

// The value of a value block; nullopt for a block that is not one (copies
// that disagree, or no valid address).
constexpr std::optional<int32_t> value_decode(const BlockBytes& block) {
    const uint32_t v = le32(&block[0]);
    if (le32(&block[4]) != static_cast<uint32_t>(~v) || le32(&block[8]) != v || !has_value_address(block))
        return std::nullopt;
    return static_cast<int32_t>(v);
}

// Why a block is not a value block: Reason::ok, or which of its checks
// failed (the value's copies first).
constexpr Reason value_check(const BlockBytes& block) {
    const uint32_t v = le32(&block[0]);
    if (le32(&block[4]) != static_cast<uint32_t>(~v) || le32(&block[8]) != v) return Reason::value_copies;
    return has_value_address(block) ? Reason::ok : Reason::value_address;
}

constexpr BlockBytes value_encode(int32_t value, uint8_t address) {
    BlockBytes block{};
    const auto v = static_cast<uint32_t>(value);
    const std::array<uint8_t, 4> parts[] = {le32_bytes(v), le32_bytes(~v), le32_bytes(v)};
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t i = 0; i < 4; ++i) block[4 * p + i] = parts[p][i];
    const auto inverse = static_cast<uint8_t>(~address);
    block[kValueAddressOffset] = block[kValueAddressOffset + 2] = address;
    block[kValueAddressOffset + 1] = block[kValueAddressOffset + 3] = inverse;
    return block;
}

// What a value operation leaves in its target block: the new value under
// the target's own address; a target that holds no address yet (not a
// value block) takes `address`.
constexpr BlockBytes value_with(const BlockBytes& target, int32_t value, uint8_t address) {
    return value_encode(value, has_value_address(target) ? target[kValueAddressOffset] : address);
}

}  // namespace icrw::protocol
