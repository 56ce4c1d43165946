// Access conditions of the memory card: which key may do what to a block,
// for the tools (the simulator obeys them, the command-line tool and the
// workbench put them in words). The driver does not read them: the reader
// applies them on the card.
//
// Block n of a sector (0..2 data, 3 the trailer) has three access bits
// C1 C2 C3, kept in the trailer's three access bytes once plain and once
// inverted:
//
//     byte 0   not C2 of blocks 3..0 | not C1 of blocks 3..0
//     byte 1       C1 of blocks 3..0 | not C3 of blocks 3..0
//     byte 2       C3 of blocks 3..0 |     C2 of blocks 3..0
//
// A condition is C1C2C3 read as three binary digits (0 to 7). Access bytes
// whose inverted copies do not match make the sector unusable on a card.
// Two tables give the rights of each condition: one for the data blocks
// (read, write, increment, and decrement with its transfer and restore),
// one for the parts of the trailer (key A, the access bits with the general
// purpose byte, key B), each part read and written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/catalogue.h"

namespace icrw::protocol {

inline constexpr std::size_t kAccessOffset = layout_offset(kTrailerLayout, "access");
inline constexpr std::size_t kAccessBytes = layout_size(kTrailerLayout, "access");

using AccessBytes = std::array<uint8_t, kAccessBytes>;
// The condition of each block of a sector, the trailer's last.
using Conditions = std::array<uint8_t, kBlocksPerSector>;

struct DecodedAccess {
    Conditions conditions{};  // read from the plain copies
    bool valid = false;       // the inverted copies match
};

DecodedAccess access_decode(const uint8_t bytes[kAccessBytes]);
// The access bytes of these conditions, their inverted copies included.
AccessBytes access_encode(const Conditions& conditions);

// Who may do something: no key, key A, key B, or either.
enum class Who : uint8_t { never = 0, key_a = 1, key_b = 2, either = 3 };

// Whether key mode 0 (A) or 1 (B) is among `who`.
constexpr bool allows(Who who, int key_mode) {
    const auto key = static_cast<uint8_t>(key_mode == 0 ? Who::key_a : Who::key_b);
    return (static_cast<uint8_t>(who) & key) != 0;
}

enum class DataAccess { read, write, increment, decrement };
enum class TrailerPart { key_a, access_bits, key_b };

struct PartRights {
    Who read;
    Who write;
};

Who data_rights(uint8_t condition, DataAccess access);
PartRights trailer_rights(uint8_t condition, TrailerPart part);

// Where key B can be read it is data, not a key, and the card refuses it
// as a key.
bool key_b_readable(uint8_t trailer_condition);

}  // namespace icrw::protocol
