// The memory card's layout as the card command families check their
// arguments against it, and the identifier sizes they share.
//
// The layout itself (64 blocks of 16 bytes in 16 sectors of four, the last
// block of each sector its trailer) is the protocol catalogue's; here it
// is in the int32_t of the exports' arguments. Applications of a card with an
// application directory are named by a 2-byte identifier, files inside them
// by a 1-byte one (2 bytes in the extended file commands), both passed as
// hex text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/arguments.h"
#include "protocol/catalogue.h"

namespace icrw {

inline constexpr int32_t kLastBlock = protocol::kBlocks - 1;
inline constexpr int32_t kLastSector = protocol::kSectors - 1;
inline constexpr int32_t kBlockBytes = protocol::kBlockSize;
inline constexpr std::size_t kBlockTextLength = 2 * kBlockBytes;

inline constexpr std::size_t kAppIdLength =
    2 * protocol::request_field_size(protocol::code::kSelectApplication, "application");
inline constexpr std::size_t kFileIdLength = 2 * protocol::request_field_size(protocol::code::kReadFile, "file");

// Key A (0) or key B (1).
constexpr bool is_key_mode(int32_t mode) { return mode == 0 || mode == 1; }

constexpr bool is_sector(int32_t sector) { return in_range(sector, 0, kLastSector); }

}  // namespace icrw
