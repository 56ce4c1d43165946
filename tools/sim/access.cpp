// The card's access tables and the decoding of the access bits (see
// access.h).
#include "sim/access.h"

namespace sim {

namespace {

constexpr std::size_t kAccessOffset = 6;
// Who may: no key, key A, key B, either.
constexpr uint8_t kNever = 0, kA = 1, kB = 2, kAB = 3;

// Data blocks, by condition: read, write, increment, decrement (with
// transfer and restore).
constexpr uint8_t kDataTable[8][4] = {
    {kAB, kAB, kAB, kAB},        // 000, as delivered
    {kAB, kNever, kNever, kAB},  // 001
    {kAB, kNever, kNever, kNever},  // 010
    {kB, kB, kNever, kNever},    // 011
    {kAB, kB, kNever, kNever},   // 100
    {kB, kNever, kNever, kNever},   // 101
    {kAB, kB, kB, kAB},          // 110
    {kNever, kNever, kNever, kNever},  // 111
};

// Trailer parts, by condition: key A, access bits, key B; read then write.
struct PartRights {
    uint8_t read, write;
};
constexpr PartRights kTrailerTable[8][3] = {
    {{kNever, kA}, {kA, kNever}, {kA, kA}},      // 000
    {{kNever, kA}, {kA, kA}, {kA, kA}},          // 001, as delivered
    {{kNever, kNever}, {kA, kNever}, {kA, kNever}},  // 010
    {{kNever, kB}, {kAB, kB}, {kNever, kB}},     // 011
    {{kNever, kB}, {kAB, kNever}, {kNever, kB}}, // 100
    {{kNever, kNever}, {kAB, kB}, {kNever, kNever}},  // 101
    {{kNever, kNever}, {kAB, kNever}, {kNever, kNever}},  // 110
    {{kNever, kNever}, {kAB, kNever}, {kNever, kNever}},  // 111
};

bool has(uint8_t who, int mode) { return (who & (mode == kKeyModeA ? kA : kB)) != 0; }

}  // namespace

std::optional<Conditions> access_conditions(const Block& trailer) {
    const uint8_t b6 = trailer[kAccessOffset], b7 = trailer[kAccessOffset + 1], b8 = trailer[kAccessOffset + 2];
    const uint8_t c1 = b7 >> 4, c2 = b8 & 0x0F, c3 = b8 >> 4;
    const uint8_t not_c1 = b6 & 0x0F, not_c2 = b6 >> 4, not_c3 = b7 & 0x0F;
    if ((c1 ^ not_c1) != 0x0F || (c2 ^ not_c2) != 0x0F || (c3 ^ not_c3) != 0x0F) return std::nullopt;
    Conditions out{};
    for (int n = 0; n < kBlocksPerSector; ++n)
        out[static_cast<std::size_t>(n)] =
            static_cast<uint8_t>(((c1 >> n) & 1) << 2 | ((c2 >> n) & 1) << 1 | ((c3 >> n) & 1));
    return out;
}

std::array<uint8_t, 3> access_encode(const Conditions& conditions) {
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (int n = 0; n < kBlocksPerSector; ++n) {
        const uint8_t c = conditions[static_cast<std::size_t>(n)];
        c1 = static_cast<uint8_t>(c1 | ((c >> 2) & 1) << n);
        c2 = static_cast<uint8_t>(c2 | ((c >> 1) & 1) << n);
        c3 = static_cast<uint8_t>(c3 | (c & 1) << n);
    }
    const auto inverted = [](uint8_t nibble) { return static_cast<uint8_t>(~nibble & 0x0F); };
    return {static_cast<uint8_t>(inverted(c2) << 4 | inverted(c1)), static_cast<uint8_t>(c1 << 4 | inverted(c3)),
            static_cast<uint8_t>(c3 << 4 | c2)};
}

bool data_allowed(uint8_t condition, DataAccess op, int mode) {
    return has(kDataTable[condition & 7][static_cast<int>(op)], mode);
}

bool trailer_read_allowed(uint8_t condition, TrailerPart part, int mode) {
    return has(kTrailerTable[condition & 7][static_cast<int>(part)].read, mode);
}

bool trailer_write_allowed(uint8_t condition, TrailerPart part, int mode) {
    return has(kTrailerTable[condition & 7][static_cast<int>(part)].write, mode);
}

bool key_b_readable(uint8_t trailer_condition) {
    return trailer_read_allowed(trailer_condition, TrailerPart::key_b, kKeyModeA);
}

}  // namespace sim
