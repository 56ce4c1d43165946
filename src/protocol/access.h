// Access conditions of the memory card: which key may do what to a block.
// The coding of the access bytes and their consistency check are here for
// everyone that writes or shows a trailer (the library's card code, the
// simulator, the tools); the rights of each condition for the tools (the
// simulator obeys them, the command-line tool and the workbench put them
// in words). The driver does not apply them: the reader does, on the card.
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
#include <span>

#include "icrw/icrw_ext.h"
#include "protocol/catalogue.h"

namespace icrw::protocol {

using AccessBytes = std::array<uint8_t, kAccessBytes>;
// The condition of each block of a sector, the trailer's last.
using Conditions = std::array<uint8_t, kBlocksPerSector>;

struct DecodedAccess {
    Conditions conditions{};  // read from the plain copies
    bool valid = false;       // the inverted copies match
};

inline constexpr uint8_t kAccessNibble = 0x0F;

// The conditions of the three access bytes at `bytes` (a trailer's from
// kAccessOffset on).
constexpr DecodedAccess access_decode(const uint8_t bytes[kAccessBytes]) {
    const uint8_t c1 = bytes[1] >> 4, c2 = bytes[2] & kAccessNibble, c3 = bytes[2] >> 4;
    const uint8_t not_c1 = bytes[0] & kAccessNibble, not_c2 = bytes[0] >> 4, not_c3 = bytes[1] & kAccessNibble;
    DecodedAccess decoded;
    decoded.valid = (c1 ^ not_c1) == kAccessNibble && (c2 ^ not_c2) == kAccessNibble &&
                    (c3 ^ not_c3) == kAccessNibble;
    for (std::size_t n = 0; n < decoded.conditions.size(); ++n)
        decoded.conditions[n] =
            static_cast<uint8_t>(((c1 >> n) & 1) << 2 | ((c2 >> n) & 1) << 1 | ((c3 >> n) & 1));
    return decoded;
}

// The access bytes of these conditions, their inverted copies included.
constexpr AccessBytes access_encode(const Conditions& conditions) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t n = 0; n < conditions.size(); ++n) {
        const uint8_t c = conditions[n];
        c1 = static_cast<uint8_t>(c1 | ((c >> 2) & 1) << n);
        c2 = static_cast<uint8_t>(c2 | ((c >> 1) & 1) << n);
        c3 = static_cast<uint8_t>(c3 | (c & 1) << n);
    }
    const auto inverted = [](uint8_t nibble) { return static_cast<uint8_t>(~nibble & kAccessNibble); };
    return {static_cast<uint8_t>(inverted(c2) << 4 | inverted(c1)), static_cast<uint8_t>(c1 << 4 | inverted(c3)),
            static_cast<uint8_t>(c3 << 4 | c2)};
}

// Whether the access bytes of a trailer's 16 bytes match their inverted
// copies. A trailer whose do not locks its sector for good once written to
// a card, so whoever writes a trailer checks this first.
constexpr bool access_bits_consistent(std::span<const uint8_t, kBlockSize> trailer) {
    return access_decode(trailer.data() + kAccessOffset).valid;
}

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
// as a key. The public header states the rule (ICRW_KEY_B_READABLE_
// CONDITIONS, checked against the trailer table) and the hint every tool
// gives for it.
bool key_b_readable(uint8_t trailer_condition);
inline constexpr char kKeyBReadableHint[] = ICRW_KEY_B_READABLE_HINT;

}  // namespace icrw::protocol
