// Decoding trailer access bits; the two tables are the card family's rules.
#include "access_bits.h"

namespace icrw::ui {

namespace {

constexpr int kTrailerIndex = 3;

// Indexed by C1 C2 C3 read as a binary number (C1 the high bit).
constexpr const char* kDataWords[8] = {
    "read: A or B; write: A or B; increment: A or B; decrement, transfer, restore: A or B",  // 000
    "read: A or B; write: never; increment: never; decrement, transfer, restore: A or B",    // 001
    "read: A or B; write: never; increment: never; decrement, transfer, restore: never",     // 010
    "read: B; write: B; increment: never; decrement, transfer, restore: never",              // 011
    "read: A or B; write: B; increment: never; decrement, transfer, restore: never",         // 100
    "read: B; write: never; increment: never; decrement, transfer, restore: never",          // 101
    "read: A or B; write: B; increment: B; decrement, transfer, restore: A or B",            // 110
    "read: never; write: never; increment: never; decrement, transfer, restore: never",      // 111
};

constexpr const char* kTrailerWords[8] = {
    "key A: write A; access bits: read A, write never; key B: read A, write A",          // 000
    "key A: write A; access bits: read A, write A; key B: read A, write A",              // 001
    "key A: write never; access bits: read A, write never; key B: read A, write never",  // 010
    "key A: write B; access bits: read A or B, write B; key B: read never, write B",     // 011
    "key A: write B; access bits: read A or B, write never; key B: read never, write B", // 100
    "key A: write never; access bits: read A or B, write B; key B: read never, write never",    // 101
    "key A: write never; access bits: read A or B, write never; key B: read never, write never", // 110
    "key A: write never; access bits: read A or B, write never; key B: read never, write never", // 111
};

// Trailer settings under which key B can be read, and so is data, not a key.
bool key_b_readable(unsigned bits) { return bits == 0b000 || bits == 0b010 || bits == 0b001; }

unsigned bit(unsigned nibble, int block) { return (nibble >> block) & 1u; }

}  // namespace

SectorAccess access_decode(const std::array<uint8_t, 3>& bytes, int sector) {
    // Byte 6: not-C2 | not-C1, byte 7: C1 | not-C3, byte 8: C3 | C2 (high
    // nibble | low nibble); bit n of each nibble belongs to block n.
    const unsigned c1 = bytes[1] >> 4, c2 = bytes[2] & 0xFu, c3 = bytes[2] >> 4;
    const unsigned not_c1 = bytes[0] & 0xFu, not_c2 = bytes[0] >> 4, not_c3 = bytes[1] & 0xFu;
    SectorAccess access;
    access.consistent = ((c1 ^ not_c1) == 0xFu) && ((c2 ^ not_c2) == 0xFu) && ((c3 ^ not_c3) == 0xFu);
    if (!access.consistent)
        access.problem = "the inverted copies of the access bits do not match: the card treats "
                         "this sector as unusable";
    for (int block = 0; block <= kTrailerIndex; ++block) {
        BlockAccess& b = access.blocks[block];
        b.bits = bit(c1, block) << 2 | bit(c2, block) << 1 | bit(c3, block);
        b.bits_text = std::to_string(bit(c1, block)) + " " + std::to_string(bit(c2, block)) + " " +
                      std::to_string(bit(c3, block));
        if (block == kTrailerIndex) {
            b.words = kTrailerWords[b.bits];
            b.words += "; key A is never readable";
            if (key_b_readable(b.bits)) b.words += "; key B is readable, so it is data and not a key";
        } else if (sector == 0 && block == 0) {
            b.words = "manufacturer block: read-only whatever the bits (read: A or B)";
        } else {
            b.words = kDataWords[b.bits];
        }
    }
    return access;
}

}  // namespace icrw::ui
