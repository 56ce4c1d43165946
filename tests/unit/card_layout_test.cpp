// The memory card's layout in the protocol catalogue: the trailer's
// offsets, the masked trailer, and the coding of access bytes and value
// blocks against fixed vectors that independent card tools agree on, so
// that an encoder and a decoder wrong in the same way cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "protocol/access.h"
#include "protocol/catalogue.h"
#include "protocol/value_block.h"
#include "scripted_port.h"

namespace icrw::testing {
namespace {

using protocol::BlockBytes;
using protocol::Conditions;

BlockBytes block_of(const std::string& hex) {
    const Bytes bytes = bytes_of(hex);
    BlockBytes block{};
    EXPECT_EQ(bytes.size(), block.size()) << hex;
    std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
    return block;
}

std::string hex_of_block(const BlockBytes& block) { return hex_of(Bytes(block.begin(), block.end())); }

// Key A in bytes 0-5, the access bytes in 6-8, the GPB in 9, key B in
// 10-15; every block a sector's, the last of four its trailer.
TEST(CardLayout, TrailerOffsetsAndSectors) {
    EXPECT_EQ(protocol::kBlockSize, 16u);
    EXPECT_EQ(protocol::kKeyAOffset, 0u);
    EXPECT_EQ(protocol::kAccessOffset, 6u);
    EXPECT_EQ(protocol::kAccessBytes, 3u);
    EXPECT_EQ(protocol::kGpbOffset, 9u);
    EXPECT_EQ(protocol::kKeyBOffset, 10u);
    EXPECT_EQ(protocol::kKeySize, 6u);
    EXPECT_EQ(protocol::kBlocks, 64);
    int trailers = 0;
    for (int block = 0; block < protocol::kBlocks; ++block) {
        const int sector = protocol::sector_of(block);
        EXPECT_LE(block, protocol::trailer_of(sector)) << block;
        EXPECT_GT(block, protocol::trailer_of(sector) - protocol::kBlocksPerSector) << block;
        if (protocol::is_trailer_block(block)) {
            EXPECT_EQ(block, protocol::trailer_of(sector));
            ++trailers;
        }
    }
    EXPECT_EQ(trailers, protocol::kSectors);
    EXPECT_EQ(protocol::sector_of(63), 15);
}

TEST(CardLayout, MaskedTrailerHidesBothKeysAndAnythingUnsure) {
    const auto masked = protocol::masked_trailer("A0A1A2A3A4A5FF078069B0B1B2B3B4B5");
    EXPECT_STREQ(masked.data(), "************FF078069************");
    const std::string stars(32, '*');
    for (const char* text : {"", "A0A1A2A3A4A5FF078069B0B1B2B3B4B", "A0A1A2A3A4A5FF078069B0B1B2B3B4B5B6"})
        EXPECT_EQ(protocol::masked_trailer(text).data(), stars) << "'" << text << "'";
}

// ---- outside vectors ------------------------------------------------------

TEST(CardLayout, AccessBytesAgainstFixedVectors) {
    const struct {
        const char* name;
        const char* bytes;
        Conditions conditions;  // blocks 0, 1, 2 and the trailer, C1C2C3 as a number
        bool valid;
    } cases[] = {
        {"transport_configuration", "FF0780", {0b000, 0b000, 0b000, 0b001}, true},
        {"key_b_writes_the_trailer", "7F0788", {0b000, 0b000, 0b000, 0b011}, true},
        {"data_read_ab_write_b", "787788", {0b100, 0b100, 0b100, 0b011}, true},
        {"value_blocks", "08778F", {0b110, 0b110, 0b110, 0b011}, true},
        {"read_only_data", "8F0787", {0b010, 0b010, 0b010, 0b001}, true},
        {"mixed", "19678E", {0b000, 0b110, 0b110, 0b011}, true},
        {"one_bit_off", "FF0781", {0b010, 0b000, 0b000, 0b001}, false},
        {"all_zero", "000000", {0, 0, 0, 0}, false},
        {"all_ones", "FFFFFF", {0b111, 0b111, 0b111, 0b111}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = bytes_of(c.bytes);
        const protocol::DecodedAccess decoded = protocol::access_decode(bytes.data());
        EXPECT_EQ(decoded.valid, c.valid);
        EXPECT_EQ(decoded.conditions, c.conditions);
        if (c.valid) {
            const protocol::AccessBytes encoded = protocol::access_encode(c.conditions);
            EXPECT_EQ(hex_of(Bytes(encoded.begin(), encoded.end())), c.bytes);
        }
        BlockBytes trailer = block_of(std::string("FFFFFFFFFFFF") + c.bytes + "69FFFFFFFFFFFF");
        EXPECT_EQ(protocol::access_bits_consistent(trailer), c.valid) << "the check of a whole trailer";
    }
}

TEST(CardLayout, ValueBlocksAgainstFixedVectors) {
    const struct {
        int32_t value;
        uint8_t address;
        const char* block;
    } cases[] = {
        {1, 0x05, "01000000" "FEFFFFFF" "01000000" "05FA05FA"},
        {1000, 0x00, "E8030000" "17FCFFFF" "E8030000" "00FF00FF"},
        {1234567, 0x11, "87D61200" "7829EDFF" "87D61200" "11EE11EE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(hex_of_block(protocol::value_encode(c.value, c.address)), c.block);
        EXPECT_EQ(protocol::value_decode(block_of(c.block)), c.value);
    }
    const char* not_value_blocks[] = {
        "00000000" "00000000" "00000000" "00000000",  // an empty block: no address
        "01000000" "FEFFFFFF" "02000000" "05FA05FA",  // the third copy differs
        "01000000" "FFFFFFFF" "01000000" "05FA05FA",  // the inverted copy is wrong
        "01000000" "FEFFFFFF" "01000000" "05FA06F9",  // the address copies differ
    };
    for (const char* block : not_value_blocks) EXPECT_FALSE(protocol::value_decode(block_of(block))) << block;
}

// A value operation writes its result under the target block's own address,
// whatever block the value came from; only a target that is not yet a
// value block takes the address offered.
TEST(CardLayout, ValueOperationKeepsTheTargetsAddress) {
    const BlockBytes target = protocol::value_encode(100, 0xC3);
    EXPECT_EQ(hex_of_block(protocol::value_with(target, 70, 0x5A)), "46000000" "B9FFFFFF" "46000000" "C33CC33C");
    EXPECT_EQ(hex_of_block(protocol::value_with(BlockBytes{}, 70, 0x5A)), "46000000" "B9FFFFFF" "46000000" "5AA55AA5");
}

}  // namespace
}  // namespace icrw::testing
