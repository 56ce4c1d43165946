// The application directory (MAD version 1) of the 1 KiB memory card:
// which application owns each of sectors 1 to 15.
//
// Sector 0 holds it: block 1 byte 0 is a CRC-8 (polynomial 1D, preset C7)
// over the 31 bytes after it, block 1 byte 1 the info byte (the sector of
// the card publisher, 0 for none), then two bytes per sector 1..15, the
// application code first and the function cluster second. The notation
// of the directory's users names an application cluster first ("E103" is
// NDEF, stored 03 E1); the library's selectadf_x takes the stored order.
// The general purpose byte of sector 0's trailer says a directory is there
// (bit 7), whether the card holds several applications (bit 6) and the
// directory's version (bits 1-0).
//
// Also the trailers the card's formatting writes: the directory sector's
// and an NDEF sector's, with the public keys A the two layouts use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/catalogue.h"
#include "protocol/layout_reason.h"

namespace icrw::protocol {

inline constexpr int kMadSectors = kSectors - 1;  // sectors 1..15
inline constexpr std::size_t kAidSize = 2;
inline constexpr std::size_t kMadAidBytes = kMadSectors * kAidSize;  // 30
inline constexpr std::size_t kMadBlocksSize = 2 * kBlockSize;       // blocks 1 and 2
inline constexpr std::size_t kSectorSize = kBlocksPerSector * kBlockSize;
inline constexpr std::size_t kSectorDataSize = (kBlocksPerSector - 1) * kBlockSize;
inline constexpr std::size_t kCardSize = kSectors * kSectorSize;

inline constexpr uint8_t kCrcPoly = 0x1D;
inline constexpr uint8_t kCrcPreset = 0xC7;

// The general purpose byte of the directory sector: directory present,
// several applications, version 1.
inline constexpr uint8_t kGpbMadPresent = 0x80;
inline constexpr uint8_t kGpbMultiApplication = 0x40;
inline constexpr uint8_t kGpbVersionMask = 0x03;
inline constexpr uint8_t kMadVersion1 = 0x01;
inline constexpr uint8_t kMadGpb = kGpbMadPresent | kGpbMultiApplication | kMadVersion1;  // C1
inline constexpr uint8_t kMadInfoMask = 0x3F;  // bits 7-6 are reserved

// An application identifier in the directory's notation (cluster first).
using Aid = uint16_t;
inline constexpr Aid kAidFree = 0x0000;
inline constexpr Aid kAidDefect = 0x0001;
inline constexpr Aid kAidReserved = 0x0002;
inline constexpr Aid kAidAdditionalInfo = 0x0003;
inline constexpr Aid kAidCardHolder = 0x0004;
inline constexpr Aid kAidNotApplicable = 0x0005;
inline constexpr Aid kAidNdef = 0xE103;

constexpr Aid aid_from_stored(const uint8_t* stored) { return static_cast<Aid>(stored[1] << 8 | stored[0]); }
constexpr std::array<uint8_t, kAidSize> aid_stored(Aid aid) {
    return {static_cast<uint8_t>(aid), static_cast<uint8_t>(aid >> 8)};
}

using Key = std::array<uint8_t, kKeySize>;
using Trailer = std::array<uint8_t, kBlockSize>;

// What the directory's standard calls an identifier; empty when it names
// none (an application's own identifier).
std::string_view aid_name(Aid aid);

uint8_t mad_crc(std::span<const uint8_t> bytes);

using MadAids = std::array<uint8_t, kMadAidBytes>;  // stored order, sector 1 first

struct MadDecoded {
    Reason reason = Reason::ok;  // the first problem; the fields are filled still
    uint8_t version = 0;
    uint8_t info = 0;
    uint8_t stored_crc = 0, computed_crc = 0;
    MadAids aids{};
};

// Decodes the 64 bytes of sector 0 (blocks 0..3).
MadDecoded mad_decode(std::span<const uint8_t, kSectorSize> sector0);

// Blocks 1 and 2 of sector 0 for these identifiers and info byte, with
// the check byte. Reason::mad_info for an info byte above 15.
Reason mad_encode(const MadAids& aids, uint8_t info, std::array<uint8_t, kMadBlocksSize>& blocks);

// The sectors (1..15) whose identifier is NDEF, in ascending order.
std::vector<int> ndef_sectors(const MadAids& aids);

// A card as delivered: both keys of every sector, its access bits and
// general purpose byte.
inline constexpr Key kTransportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::array<uint8_t, kAccessBytes> kTransportAccess{0xFF, 0x07, 0x80};
inline constexpr uint8_t kTransportGpb = 0x69;
// What formatting gives the sectors outside the directory and NDEF: data
// blocks read and written with either key, the trailer written with key B,
// which is not readable (conditions 0 0 0 3), so that key B stays a key.
inline constexpr std::array<uint8_t, kAccessBytes> kFormattedAccess{0x7F, 0x07, 0x88};

// Public keys A: the directory sector's, and every NDEF sector's.
inline constexpr Key kMadKeyA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
inline constexpr Key kNdefKeyA{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
// Directory sector: data blocks read with either key, written with B;
// trailer written with B (conditions 4 4 4 3).
inline constexpr std::array<uint8_t, kAccessBytes> kMadAccess{0x78, 0x77, 0x88};
// NDEF sector, readable and writable: data blocks read and written with
// either key; trailer written with B (conditions 0 0 0 3). Its general
// purpose byte: mapping version 1.0, read and write access free.
inline constexpr std::array<uint8_t, kAccessBytes> kNdefAccess{0x7F, 0x07, 0x88};
inline constexpr uint8_t kNdefGpb = 0x40;

Trailer make_trailer(const Key& key_a, const std::array<uint8_t, kAccessBytes>& access, uint8_t gpb, const Key& key_b);

}  // namespace icrw::protocol
