// The access conditions of a sector in words, from the access bytes of its
// trailer (bytes 6 to 8). The coding of the bits and the rights of each
// condition are the card's, in protocol/access.h; this is the tool's view
// of them.
//
// Access bytes whose inverted copies do not match make the sector unusable
// for good on a real card, so the tool refuses to write them unless told.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace icrw::tool {

struct AccessConditions {
    std::array<int, 4> bits{};   // C1 C2 C3 of each block as a number 0..7 (C1 the highest)
    bool valid = false;          // the inverted copies match
};

AccessConditions decode_access(const uint8_t bytes[3]);
// The three access bytes for the bits of each block (their inverse copies
// included).
std::array<uint8_t, 3> encode_access(const std::array<int, 4>& bits);

// What each condition allows, in words: "read A or B, write B, ...".
std::string data_block_words(int bits);
std::string trailer_words(int bits);

// The access conditions of a sector, one line per block, for a trailer's
// 16 bytes; `sector` tells the manufacturer block apart.
std::vector<std::string> access_lines(const uint8_t trailer[16], int sector);

}  // namespace icrw::tool
