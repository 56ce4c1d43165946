// The application directory: its check byte, decoding, encoding and the
// names of the identifiers the directory's standard reserves.
#include "protocol/mad.h"

namespace icrw::protocol {
namespace {

struct AidRow {
    Aid aid;
    std::string_view name;
};

constexpr std::array kAidNames{
    AidRow{kAidFree, "free"},
    AidRow{kAidDefect, "defect"},
    AidRow{kAidReserved, "reserved"},
    AidRow{kAidAdditionalInfo, "additional directory information"},
    AidRow{kAidCardHolder, "card holder information"},
    AidRow{kAidNotApplicable, "not applicable"},
    AidRow{kAidNdef, "NDEF"},
};

constexpr std::size_t kMadBlock1 = kBlockSize;  // offset of block 1 in the sector
constexpr std::size_t kInfoOffset = 1;
constexpr std::size_t kAidsOffset = 2;

}  // namespace

std::string_view aid_name(Aid aid) {
    for (const AidRow& row : kAidNames)
        if (row.aid == aid) return row.name;
    return {};
}

uint8_t mad_crc(std::span<const uint8_t> bytes) {
    uint8_t crc = kCrcPreset;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ kCrcPoly : crc << 1);
    }
    return crc;
}

MadDecoded mad_decode(std::span<const uint8_t, kSectorSize> sector0) {
    MadDecoded mad;
    const auto blocks = sector0.subspan(kMadBlock1, kMadBlocksSize);
    const uint8_t gpb = sector0[3 * kBlockSize + kGpbOffset];
    mad.version = gpb & kGpbVersionMask;
    mad.info = blocks[kInfoOffset];
    mad.stored_crc = blocks[0];
    mad.computed_crc = mad_crc(blocks.subspan(1));
    for (std::size_t i = 0; i < kMadAidBytes; ++i) mad.aids[i] = blocks[kAidsOffset + i];
    if (!(gpb & kGpbMadPresent))
        mad.reason = Reason::mad_absent;
    else if (mad.version != kMadVersion1)
        mad.reason = Reason::mad_version;
    else if (mad.stored_crc != mad.computed_crc)
        mad.reason = Reason::mad_crc;
    else if ((mad.info & ~kMadInfoMask) != 0 || mad.info > kMadSectors)
        mad.reason = Reason::mad_info;
    return mad;
}

Reason mad_encode(const MadAids& aids, uint8_t info, std::array<uint8_t, kMadBlocksSize>& blocks) {
    if (info > kMadSectors) return Reason::mad_info;
    blocks[kInfoOffset] = info;
    for (std::size_t i = 0; i < kMadAidBytes; ++i) blocks[kAidsOffset + i] = aids[i];
    blocks[0] = mad_crc(std::span<const uint8_t>(blocks).subspan(1));
    return Reason::ok;
}

std::vector<int> ndef_sectors(const MadAids& aids) {
    std::vector<int> sectors;
    for (int s = 0; s < kMadSectors; ++s)
        if (aid_from_stored(&aids[s * kAidSize]) == kAidNdef) sectors.push_back(s + 1);
    return sectors;
}

Trailer make_trailer(const Key& key_a, const std::array<uint8_t, kAccessBytes>& access, uint8_t gpb,
                   const Key& key_b) {
    Trailer t{};
    for (std::size_t i = 0; i < kKeySize; ++i) {
        t[kKeyAOffset + i] = key_a[i];
        t[kKeyBOffset + i] = key_b[i];
    }
    for (std::size_t i = 0; i < kAccessBytes; ++i) t[kAccessOffset + i] = access[i];
    t[kGpbOffset] = gpb;
    return t;
}

}  // namespace icrw::protocol
