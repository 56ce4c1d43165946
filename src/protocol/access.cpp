// The memory card's access tables: the rights of each condition (see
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

// The conditions whose key B is readable, as the header's bit set.
constexpr unsigned key_b_readable_conditions() {
    unsigned set = 0;
    for (unsigned c = 0; c < kConditions; ++c)
        if (kTrailerTable[c][static_cast<std::size_t>(TrailerPart::key_b)].read != kNever) set |= 1u << c;
    return set;
}
static_assert(key_b_readable_conditions() == ICRW_KEY_B_READABLE_CONDITIONS);

}  // namespace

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
