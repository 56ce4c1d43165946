// The memory card as the storage-card commands address it: 16 sectors of
// four blocks, the last block of each its trailer, and the one check that
// keeps a trailer write from locking its sector for good.
#pragma once

#include <cstdint>

#include "protocol/access.h"
#include "protocol/catalogue.h"

namespace icrw::pcsc {

inline constexpr int kSectors = 16;
inline constexpr int kBlocks = kSectors * protocol::kBlocksPerSector;

constexpr int sector_of(int block) { return block / protocol::kBlocksPerSector; }

// Whether the access bytes of a trailer agree with their inverted copies: a
// card given any others makes its sector unusable for good.
inline bool trailer_access_consistent(const uint8_t* trailer) {
    return protocol::access_decode(trailer + protocol::kAccessOffset).valid;
}

}  // namespace icrw::pcsc
