// The access conditions of a memory-card sector, decoded into words.
//
// A sector trailer carries three access bits C1 C2 C3 for each of the
// sector's four blocks, once plain and once inverted, in bytes 6 to 8. The
// workbench shows, for every block, who may do what: data blocks by the
// read / write / increment / decrement table, the trailer by its own table
// of key and access-bit rights. Bytes whose inverted copies do not match are
// reported as such, since a card treats that sector as unusable.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace icrw::ui {

struct BlockAccess {
    unsigned bits = 0;       // C1 C2 C3 as a 3-bit number, C1 highest
    std::string bits_text;   // "0 0 1"
    std::string words;       // what each key may do
};

struct SectorAccess {
    bool consistent = false;                // the inverted copies match
    std::array<BlockAccess, 4> blocks{};    // blocks 0, 1, 2 and the trailer
    std::string problem;                    // why the bits are unusable
};

// bytes: bytes 6, 7 and 8 of the trailer. `sector` only adds the note that
// block 0 of sector 0 is the read-only manufacturer block.
SectorAccess access_decode(const std::array<uint8_t, 3>& bytes, int sector);

}  // namespace icrw::ui
