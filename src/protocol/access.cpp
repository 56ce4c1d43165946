// The memory card's access tables and the coding of its access bytes (see
// access.h).
#include "protocol/access.h"

namespace icrw::protocol {

namespace {

constexpr Who kNever = Who::never, kA = Who::key_a, kB = Who::key_b, kAB = Who::either;
constexpr std::size_t kConditions = 8;

// Data blocks, by condition: read, write, increment, decrement (with
// transfer and restore).
constexpr Who kDataTable[kConditions][4] = {
    {kAB, kAB, kAB, kAB},              // 000, as delivered
    {kAB, kNever, kNever, kAB},        // 001
    {kAB, kNever, kNever, kNever},     // 010
    {kB, kB, kNever, kNever},          // 011
    {kAB, kB, kNever, kNever},         // 100
    {kB, kNever, kNever, kNever},      // 101
    {kAB, kB, kB, kAB},                // 110
    {kNever, kNever, kNever, kNever},  // 111
};

// Trailer parts, by condition: key A, access bits, key B; read then write.
// Key A is never read.
constexpr PartRights kTrailerTable[kConditions][3] = {
    {{kNever, kA}, {kA, kNever}, {kA, kA}},              // 000
    {{kNever, kA}, {kA, kA}, {kA, kA}},                  // 001, as delivered
    {{kNever, kNever}, {kA, kNever}, {kA, kNever}},      // 010
    {{kNever, kB}, {kAB, kB}, {kNever, kB}},             // 011
    {{kNever, kB}, {kAB, kNever}, {kNever, kB}},         // 100
    {{kNever, kNever}, {kAB, kB}, {kNever, kNever}},     // 101
    {{kNever, kNever}, {kAB, kNever}, {kNever, kNever}}, // 110
    {{kNever, kNever}, {kAB, kNever}, {kNever, kNever}}, // 111
};

constexpr uint8_t kNibble = 0x0F;

}  // namespace

DecodedAccess access_decode(const uint8_t b[kAccessBytes]) {
    const uint8_t c1 = b[1] >> 4, c2 = b[2] & kNibble, c3 = b[2] >> 4;
    const uint8_t not_c1 = b[0] & kNibble, not_c2 = b[0] >> 4, not_c3 = b[1] & kNibble;
    DecodedAccess decoded;
    decoded.valid = (c1 ^ not_c1) == kNibble && (c2 ^ not_c2) == kNibble && (c3 ^ not_c3) == kNibble;
    for (std::size_t n = 0; n < kBlocksPerSector; ++n)
        decoded.conditions[n] = static_cast<uint8_t>(((c1 >> n) & 1) << 2 | ((c2 >> n) & 1) << 1 | ((c3 >> n) & 1));
    return decoded;
}

AccessBytes access_encode(const Conditions& conditions) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t n = 0; n < kBlocksPerSector; ++n) {
        const uint8_t c = conditions[n];
        c1 = static_cast<uint8_t>(c1 | ((c >> 2) & 1) << n);
        c2 = static_cast<uint8_t>(c2 | ((c >> 1) & 1) << n);
        c3 = static_cast<uint8_t>(c3 | (c & 1) << n);
    }
    const auto inverted = [](uint8_t nibble) { return static_cast<uint8_t>(~nibble & kNibble); };
    return {static_cast<uint8_t>(inverted(c2) << 4 | inverted(c1)), static_cast<uint8_t>(c1 << 4 | inverted(c3)),
            static_cast<uint8_t>(c3 << 4 | c2)};
}

Who data_rights(uint8_t condition, DataAccess access) {
    return kDataTable[condition % kConditions][static_cast<std::size_t>(access)];
}

PartRights trailer_rights(uint8_t condition, TrailerPart part) {
    return kTrailerTable[condition % kConditions][static_cast<std::size_t>(part)];
}

bool key_b_readable(uint8_t trailer_condition) {
    return trailer_rights(trailer_condition, TrailerPart::key_b).read != Who::never;
}

}  // namespace icrw::protocol
