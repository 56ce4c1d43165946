// Decoding access bytes into words.
#include "access.h"

namespace icrw::tool {

namespace {

constexpr const char* kAB = "A or B";
constexpr const char* kA = "A";
constexpr const char* kB = "B";
constexpr const char* kNever = "never";

// Indexed by C1 C2 C3 as a number (C1 the highest bit).
struct DataRights {
    const char* read;
    const char* write;
    const char* increment;
    const char* decrement;
};
constexpr DataRights kDataRights[8] = {
    {kAB, kAB, kAB, kAB},           // 000
    {kAB, kNever, kNever, kAB},     // 001
    {kAB, kNever, kNever, kNever},  // 010
    {kB, kB, kNever, kNever},       // 011
    {kAB, kB, kNever, kNever},      // 100
    {kB, kNever, kNever, kNever},   // 101
    {kAB, kB, kB, kAB},             // 110
    {kNever, kNever, kNever, kNever},  // 111
};

struct TrailerRights {
    const char* key_a_write;
    const char* access_read;
    const char* access_write;
    const char* key_b_read;
    const char* key_b_write;
};
constexpr TrailerRights kTrailerRights[8] = {
    {kA, kA, kNever, kA, kA},              // 000
    {kA, kA, kA, kA, kA},                  // 001
    {kNever, kA, kNever, kA, kNever},      // 010
    {kB, kAB, kB, kNever, kB},             // 011
    {kB, kAB, kNever, kNever, kB},         // 100
    {kNever, kAB, kB, kNever, kNever},     // 101
    {kNever, kAB, kNever, kNever, kNever}, // 110
    {kNever, kAB, kNever, kNever, kNever}, // 111
};

int bit(uint8_t byte, int position) { return (byte >> position) & 1; }

std::string bits_text(int bits) {
    return std::string{static_cast<char>('0' + ((bits >> 2) & 1)), static_cast<char>('0' + ((bits >> 1) & 1)),
                       static_cast<char>('0' + (bits & 1))};
}

// Where key B can be read, it is data, not a key.
bool key_b_readable(int bits) { return kTrailerRights[bits].key_b_read != kNever; }

}  // namespace

AccessConditions decode_access(const uint8_t b[3]) {
    AccessConditions a;
    a.valid = true;
    for (int n = 0; n < 4; ++n) {
        const int c1 = bit(b[1], 4 + n), c2 = bit(b[2], n), c3 = bit(b[2], 4 + n);
        const int not_c1 = bit(b[0], n), not_c2 = bit(b[0], 4 + n), not_c3 = bit(b[1], n);
        if (c1 == not_c1 || c2 == not_c2 || c3 == not_c3) a.valid = false;
        a.bits[static_cast<std::size_t>(n)] = c1 << 2 | c2 << 1 | c3;
    }
    return a;
}

std::array<uint8_t, 3> encode_access(const std::array<int, 4>& bits) {
    std::array<uint8_t, 3> b{};
    for (int n = 0; n < 4; ++n) {
        const int v = bits[static_cast<std::size_t>(n)];
        const int c1 = (v >> 2) & 1, c2 = (v >> 1) & 1, c3 = v & 1;
        b[0] = static_cast<uint8_t>(b[0] | (!c2) << (4 + n) | (!c1) << n);
        b[1] = static_cast<uint8_t>(b[1] | c1 << (4 + n) | (!c3) << n);
        b[2] = static_cast<uint8_t>(b[2] | c3 << (4 + n) | c2 << n);
    }
    return b;
}

std::string data_block_words(int bits) {
    const DataRights& r = kDataRights[bits & 7];
    return std::string("read ") + r.read + ", write " + r.write + ", increment " + r.increment +
           ", decrement/transfer/restore " + r.decrement;
}

std::string trailer_words(int bits) {
    const TrailerRights& r = kTrailerRights[bits & 7];
    std::string words = std::string("key A read never, write ") + r.key_a_write + "; access bits read " +
                        r.access_read + ", write " + r.access_write + "; key B read " + r.key_b_read +
                        ", write " + r.key_b_write;
    if (key_b_readable(bits & 7)) words += " (key B is readable: it is data, not a key)";
    return words;
}

std::vector<std::string> access_lines(const uint8_t trailer[16], int sector) {
    const AccessConditions a = decode_access(trailer + 6);
    std::vector<std::string> lines;
    if (!a.valid) {
        lines.push_back("access bits invalid: their inverted copies do not match (the sector is unusable)");
        return lines;
    }
    // Data blocks of the same condition share a line.
    int first = 0;
    if (sector == 0) {
        lines.push_back("block 0 [" + bits_text(a.bits[0]) + "]: manufacturer block, read-only");
        first = 1;
    }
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
    lines.push_back("trailer " + std::to_string(sector * 4 + 3) + " [" + bits_text(a.bits[3]) +
                    "]: " + trailer_words(a.bits[3]));
    return lines;
}

}  // namespace icrw::tool
