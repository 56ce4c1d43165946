// Access conditions in words: the card's tables (protocol/access.h) read
// out for people.
#include "access.h"

#include "protocol/access.h"

namespace icrw::tool {

namespace {

using protocol::Who;

// The answers are string literals, so the returned pointer stays good and the callers can append
// it directly.
const char* who_words(Who who) {
    switch (who) {
        case Who::never: return "never";
        case Who::key_a: return "A";
        case Who::key_b: return "B";
        case Who::either: return "A or B";
    }
    // Reached when who matches none of the cases; it then reads as no right.
    return "never";
}

const char* data_words(int bits, protocol::DataAccess access) {
    return who_words(protocol::data_rights(static_cast<uint8_t>(bits), access));
}

protocol::PartRights part(int bits, protocol::TrailerPart which) {
    return protocol::trailer_rights(static_cast<uint8_t>(bits), which);
}

// C1 is bit 2 and is written first, so 6 gives "110" and 1 gives "001"; bits above the low three
// are ignored.
std::string bits_text(int bits) {
    return std::string{static_cast<char>('0' + ((bits >> 2) & 1)), static_cast<char>('0' + ((bits >> 1) & 1)),
                       static_cast<char>('0' + (bits & 1))};
}

}  // namespace

// The bits are copied even when valid comes back false, so a caller must test valid before using
// them, as access_lines does.
AccessConditions decode_access(const uint8_t bytes[3]) {
    const protocol::DecodedAccess decoded = protocol::access_decode(bytes);
    AccessConditions a;
    a.valid = decoded.valid;
    for (std::size_t n = 0; n < a.bits.size(); ++n) a.bits[n] = decoded.conditions[n];
    return a;
}

std::array<uint8_t, 3> encode_access(const std::array<int, 4>& bits) {
    protocol::Conditions conditions{};
    // The mask keeps a condition within its three bits: 9 would be encoded as 1.
    for (std::size_t n = 0; n < conditions.size(); ++n) conditions[n] = static_cast<uint8_t>(bits[n] & 7);
    return protocol::access_encode(conditions);
}

std::string data_block_words(int bits) {
    using protocol::DataAccess;
    return std::string("read ") + data_words(bits, DataAccess::read) + ", write " +
           data_words(bits, DataAccess::write) + ", increment " + data_words(bits, DataAccess::increment) +
           ", decrement/transfer/restore " + data_words(bits, DataAccess::decrement);
}

std::string trailer_words(int bits) {
    using protocol::TrailerPart;
    const protocol::PartRights key_a = part(bits, TrailerPart::key_a);
    const protocol::PartRights access = part(bits, TrailerPart::access_bits);
    const protocol::PartRights key_b = part(bits, TrailerPart::key_b);
    std::string words = std::string("key A read ") + who_words(key_a.read) + ", write " + who_words(key_a.write) +
                        "; access bits read " + who_words(access.read) + ", write " + who_words(access.write) +
                        "; key B read " + who_words(key_b.read) + ", write " + who_words(key_b.write);
    if (protocol::key_b_readable(static_cast<uint8_t>(bits))) words += " (key B is readable: it is data, not a key)";
    return words;
}

// trailer must point to all 16 bytes of the trailer block. sector does not affect the decoding; it
// gives the card-wide block numbers (sector * 4 + n) and singles out sector 0.
std::vector<std::string> access_lines(const uint8_t trailer[16], int sector) {
    const AccessConditions a = decode_access(trailer + protocol::kAccessOffset);
    std::vector<std::string> lines;
    // Returning here keeps bits that failed the check from being put into words.
    if (!a.valid) {
        lines.push_back("access bits invalid: their inverted copies do not match (the sector is unusable)");
        return lines;
    }
    // Data blocks of the same condition share a line.
    int first = 0;
    // Block 0 gets its own line and first moves to 1, so it is not merged with block 1 even if
    // both have the same condition.
    if (sector == 0) {
        lines.push_back("block 0 [" + bits_text(a.bits[0]) + "]: manufacturer block, read-only");
        first = 1;
    }
    // With sector 2 and conditions 0, 0, 4, n = 0 extends last to 1 and gives "blocks 8-9"; n then
    // becomes 2 and gives "block 10". The trailer, block 11, follows after the loop.
    for (int n = first; n < 3;) {
        const int bits = a.bits[static_cast<std::size_t>(n)];
        int last = n;
        while (last + 1 < 3 && a.bits[static_cast<std::size_t>(last + 1)] == bits) ++last;
        const std::string blocks = last == n ? "block " + std::to_string(sector * 4 + n)
                                             : "blocks " + std::to_string(sector * 4 + n) + "-" +
                                                   std::to_string(sector * 4 + last);
        lines.push_back(blocks + " [" + bits_text(bits) + "]: " + data_block_words(bits));
        n = last + 1;
    }
    // The trailer never joins a group, because the same three bits grant other rights there than
    // in a data block.
    lines.push_back("trailer " + std::to_string(sector * 4 + 3) + " [" + bits_text(a.bits[3]) +
                    "]: " + trailer_words(a.bits[3]));
    return lines;
}

}  // namespace icrw::tool
