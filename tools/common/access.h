// The access conditions of a sector in words, from the access bytes of its
// trailer. The coding of the bits (protocol::access_decode) and the rights
// of each condition are the card's, in protocol/access.h; this is the
// tool's view of them.
//
// Access bytes whose inverted copies do not match make the sector unusable
// for good on a real card, so the tool refuses to write them unless told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/catalogue.h"

namespace icrw::tool {

// What each condition allows, in words: "read A or B, write B, ...".
std::string data_block_words(int bits);
std::string trailer_words(int bits);

// The access conditions of a sector, one line per block, for a trailer's
// 16 bytes; `sector` tells the manufacturer block apart.
std::vector<std::string> access_lines(const uint8_t trailer[protocol::kBlockSize], int sector);

}  // namespace icrw::tool
