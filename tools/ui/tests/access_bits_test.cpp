// Access bits of a sector trailer decoded into words.
#include <gtest/gtest.h>

#include "access_bits.h"

namespace icrw::ui {
namespace {

struct AccessCase {
    const char* name;
    std::array<uint8_t, 3> bytes;
    int sector;
    unsigned data_bits;       // of block 1
    unsigned trailer_bits;
    const char* data_words;   // a part of block 1's words
    const char* trailer_words;
};

TEST(AccessBitsTest, DecodesEachBlocksBitsAndWords) {
    const AccessCase cases[] = {
        {"transport configuration", {0xFF, 0x07, 0x80}, 1, 0b000, 0b001,
         "read: A or B; write: A or B", "access bits: read A, write A; key B: read A, write A"},
        {"read-only data blocks", {0x8F, 0x07, 0x87}, 1, 0b010, 0b001, "write: never", "key B is readable"},
        // Block 1 at 110 (value block for B), trailer 011: C1 = 0010,
        // C2 = 1010, C3 = 1000.
        {"value block and keys written with B", {0x5D, 0x27, 0x8A}, 2, 0b110, 0b011,
         "increment: B; decrement, transfer, restore: A or B", "key A: write B"},
    };
    for (const AccessCase& c : cases) {
        const SectorAccess a = access_decode(c.bytes, c.sector);
        EXPECT_TRUE(a.consistent) << c.name;
        EXPECT_EQ(a.blocks[1].bits, c.data_bits) << c.name;
        EXPECT_EQ(a.blocks[3].bits, c.trailer_bits) << c.name;
        EXPECT_NE(a.blocks[1].words.find(c.data_words), std::string::npos) << c.name << ": " << a.blocks[1].words;
        EXPECT_NE(a.blocks[3].words.find(c.trailer_words), std::string::npos) << c.name << ": " << a.blocks[3].words;
    }
}

TEST(AccessBitsTest, BitsOfOneBlockDoNotLeakIntoAnother) {
    // Only block 2 is 111 (C1 = C2 = C3 = 0100):
    // byte 6 = not-C2 | not-C1 = B B, byte 7 = C1 | not-C3 = 4 B, byte 8 = C3 | C2 = 4 4.
    const SectorAccess a = access_decode({0xBB, 0x4B, 0x44}, 5);
    ASSERT_TRUE(a.consistent);
    EXPECT_EQ(a.blocks[0].bits, 0u);
    EXPECT_EQ(a.blocks[1].bits, 0u);
    EXPECT_EQ(a.blocks[2].bits, 0b111u);
    EXPECT_EQ(a.blocks[2].bits_text, "1 1 1");
    EXPECT_EQ(a.blocks[3].bits, 0u);
    EXPECT_EQ(a.blocks[2].words.find("read: never"), 0u);
}

TEST(AccessBitsTest, MismatchedInvertedCopiesAreReported) {
    const SectorAccess a = access_decode({0xFF, 0x07, 0x81}, 3);
    EXPECT_FALSE(a.consistent);
    EXPECT_NE(a.problem.find("unusable"), std::string::npos);
}

TEST(AccessBitsTest, TheManufacturerBlockIsReadOnlyWhateverTheBits) {
    EXPECT_NE(access_decode({0xFF, 0x07, 0x80}, 0).blocks[0].words.find("manufacturer"), std::string::npos);
    EXPECT_EQ(access_decode({0xFF, 0x07, 0x80}, 1).blocks[0].words.find("manufacturer"), std::string::npos);
}

}  // namespace
}  // namespace icrw::ui
