// Access conditions in words: the card's tables (protocol/access.h) read
// out for people.
#include "common/access.h"

#include "protocol/access.h"

namespace icrw::tool {

namespace {

using protocol::Who;

const char* who_words(Who who) {
    switch (who) {
        case Who::never: return "never";
        case Who::key_a: return "A";
        case Who::key_b: return "B";
        case Who::either: return "A or B";
    }
    // Reached only by a value that none of the cases names. With no default label, the compiler
    // can warn when a new enumerator lacks its case.
    return "never";
}

const char* data_words(int bits, protocol::DataAccess access) {
    return who_words(protocol::data_rights(static_cast<uint8_t>(bits), access));
}

protocol::PartRights part(int bits, protocol::TrailerPart which) {
    return protocol::trailer_rights(static_cast<uint8_t>(bits), which);
}

// Writes the lowest three bits as digits, highest first, so 3 becomes "011". Higher bits are
// ignored.
std::string bits_text(int bits) {
    return std::string{static_cast<char>('0' + ((bits >> 2) & 1)), static_cast<char>('0' + ((bits >> 1) & 1)),
                       static_cast<char>('0' + (bits & 1))};
}

}  // namespace

std::string data_block_words(int bits) {
    using protocol::DataAccess;
    return std::string("read ") + data_words(bits, DataAccess::read) + ", write " +
           data_words(bits, DataAccess::write) + ", increment " + data_words(bits, DataAccess::increment) +
           ", decrement/transfer/restore " + data_words(bits, DataAccess::decrement);
}

// Uses the rights table for trailers, not the one for data blocks: the same three bits mean
// different things in the two places, so the two word functions can't be swapped.
std::string trailer_words(int bits) {
    using protocol::TrailerPart;
    const protocol::PartRights key_a = part(bits, TrailerPart::key_a);
    const protocol::PartRights access = part(bits, TrailerPart::access_bits);
    const protocol::PartRights key_b = part(bits, TrailerPart::key_b);
    std::string words = std::string("key A read ") + who_words(key_a.read) + ", write " + who_words(key_a.write) +
                        "; access bits read " + who_words(access.read) + ", write " + who_words(access.write) +
                        "; key B read " + who_words(key_b.read) + ", write " + who_words(key_b.write);
    // Condition 1 gets this note and condition 3 does not, as the tests check.
    if (protocol::key_b_readable(static_cast<uint8_t>(bits))) words += " (key B is readable: it is data, not a key)";
    return words;
}

// `trailer` must point to a whole block, since the access bytes are read from inside it. `sector`
// affects only the block numbers and the treatment of block 0; it is not range-checked here.
std::vector<std::string> access_lines(const uint8_t trailer[protocol::kBlockSize], int sector) {
    const protocol::DecodedAccess a = protocol::access_decode(trailer + protocol::kAccessOffset);
    std::vector<std::string> lines;
    // Without a valid decoding no condition can be relied on, so the result is this one line and
    // callers can't count on a line per block.
    if (!a.valid) {
        lines.push_back("access bits invalid: their inverted copies do not match (the sector is unusable)");
        return lines;
    }
    // Data blocks of the same condition share a line.
    constexpr int kDataBlocks = protocol::kBlocksPerSector - 1;
    const int base = sector * protocol::kBlocksPerSector;
    int first = 0;
    // Block 0 is listed by itself and the grouping below starts at 1, so it never joins a run even
    // when blocks 1 and 2 have the same condition.
    if (sector == 0) {
        lines.push_back("block 0 [" + bits_text(a.conditions[0]) + "]: manufacturer block, read-only");
        first = 1;
    }
    // Each pass handles one run of equal conditions and moves `n` past it. Conditions 0, 0, 0 in
    // sector 5 give "blocks 20-22"; 0, 3, 0 give three separate lines.
    for (int n = first; n < kDataBlocks;) {
        const int bits = a.conditions[static_cast<std::size_t>(n)];
        int last = n;
        while (last + 1 < kDataBlocks && a.conditions[static_cast<std::size_t>(last + 1)] == bits) ++last;
        const std::string blocks = last == n ? "block " + std::to_string(base + n)
                                             : "blocks " + std::to_string(base + n) + "-" + std::to_string(base + last);
        lines.push_back(blocks + " [" + bits_text(bits) + "]: " + data_block_words(bits));
        n = last + 1;
    }
    // The conditions are ordered by block, so the index after the last data block is the
    // trailer's.
    const int trailer_bits = a.conditions[kDataBlocks];
    lines.push_back("trailer " + std::to_string(protocol::trailer_of(sector)) + " [" + bits_text(trailer_bits) +
                    "]: " + trailer_words(trailer_bits));
    return lines;
}

}  // namespace icrw::tool
