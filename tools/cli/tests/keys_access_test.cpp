// Key files and access conditions: what the tool reads from a user's files
// and from a card's trailers before it writes anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access.h"
#include "keys.h"
#include "report.h"

namespace icrw::tool {
namespace {

// The three bytes are a trailer's access bytes, and `bits` holds one condition per block with the
// trailer last. FF 07 80 gives 000 for the data blocks and 001 for the trailer; 8F 07 87 changes
// only the data blocks, to 010, which is 2.
TEST(AccessTest, DeliveryAndReadOnlyConfigurationsDecode) {
    const uint8_t delivery[3] = {0xFF, 0x07, 0x80};
    const AccessConditions d = decode_access(delivery);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.bits, (std::array<int, 4>{0, 0, 0, 1}));
    const uint8_t read_only[3] = {0x8F, 0x07, 0x87};
    const AccessConditions r = decode_access(read_only);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.bits, (std::array<int, 4>{2, 2, 2, 1}));
    EXPECT_EQ(data_block_words(2), "read A or B, write never, increment never, decrement/transfer/restore never");
    EXPECT_EQ(data_block_words(3), "read B, write B, increment never, decrement/transfer/restore never");
    // `rfind(text, 0)` can match only at position 0, so this tests a prefix and leaves the rest of
    // the wording free.
    EXPECT_EQ(trailer_words(1).rfind("key A read never, write A; access bits read A, write A; key B read A", 0), 0u);
    EXPECT_NE(trailer_words(1).find("key B is readable"), std::string::npos);
    // Condition 3 (011) keeps key B unreadable, so the note that condition 1 earns must be absent
    // here.
    EXPECT_EQ(trailer_words(3).find("key B is readable"), std::string::npos);
}

TEST(AccessTest, EveryConfigurationRoundTripsAndAnyFlippedBitIsInvalid) {
    // `v` packs four conditions of three bits each, block 0 lowest, so the 4096 values cover every
    // combination.
    for (int v = 0; v < 8 * 8 * 8 * 8; ++v) {
        const std::array<int, 4> bits = {v & 7, (v >> 3) & 7, (v >> 6) & 7, (v >> 9) & 7};
        const std::array<uint8_t, 3> bytes = encode_access(bits);
        const AccessConditions a = decode_access(bytes.data());
        ASSERT_TRUE(a.valid) << v;
        ASSERT_EQ(a.bits, bits) << v;
        // Each condition bit is stored twice, once inverted, so one flipped bit out of the 24 must
        // break a pair. `flip` 13, for example, is bit 5 of the second byte.
        for (int flip = 0; flip < 24; ++flip) {
            std::array<uint8_t, 3> bad = bytes;
            bad[static_cast<std::size_t>(flip / 8)] ^= static_cast<uint8_t>(1 << (flip % 8));
            ASSERT_FALSE(decode_access(bad.data()).valid) << v << " bit " << flip;
        }
    }
}

TEST(AccessTest, LinesNameEachBlockAndTheManufacturerBlock) {
    // The access bytes sit at offsets 6 to 8 of the trailer. The six bytes after 0x69 are not
    // listed and are therefore zero.
    uint8_t trailer[16] = {0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69};
    const std::vector<std::string> s0 = access_lines(trailer, 0);
    // Three lines for four blocks: block 0 stands alone, blocks 1 and 2 share a condition and a
    // line, and the trailer comes last.
    ASSERT_EQ(s0.size(), 3u);
    EXPECT_EQ(s0[0], "block 0 [000]: manufacturer block, read-only");
    EXPECT_EQ(s0[1].rfind("blocks 1-2 [000]: read A or B", 0), 0u);
    EXPECT_EQ(s0[2].rfind("trailer 3 [001]: ", 0), 0u);
    EXPECT_EQ(access_lines(trailer, 5)[0].rfind("blocks 20-22 [000]: read A or B, write A or B", 0), 0u);
    // Block 21 alone readable and writable with key B only (011).
    const std::array<uint8_t, 3> mixed = encode_access({0, 3, 0, 1});
    std::copy(mixed.begin(), mixed.end(), trailer + 6);
    const std::vector<std::string> s5 = access_lines(trailer, 5);
    // The odd block in the middle splits the data blocks into three runs, so nothing is merged and
    // the trailer makes the fourth line.
    ASSERT_EQ(s5.size(), 4u);
    EXPECT_EQ(s5[1].rfind("block 21 [011]: read B, write B", 0), 0u);
    trailer[6] = 0xFF;
    trailer[7] = 0x07;
    trailer[8] = 0x80;
    // This differs from the delivery bytes FF 07 80 in a single bit, which now contradicts its
    // inverted copy.
    trailer[7] = 0x17;
    EXPECT_NE(access_lines(trailer, 5)[0].find("invalid"), std::string::npos);
}

TEST(KeyFileTest, TextLinesGiveKeysBySectorAndMode) {
    // The text mixes what the parser must accept: lower-case digits, a comment line and a trailing
    // comment, an empty line, leading blanks, a tab as separator and a CRLF ending.
    const KeyFile k = parse_key_file("# sector  key A  key B\n"
                                     "0 ffffffffffff A0A1A2A3A4A5  # trailing comment\n"
                                     "\n"
                                     "  15\tB0B1B2B3B4B5 -\r\n",
                                     "k.txt");
    EXPECT_EQ(k.a[0], "FFFFFFFFFFFF");
    EXPECT_EQ(k.b[0], "A0A1A2A3A4A5");
    EXPECT_EQ(k.a[15], "B0B1B2B3B4B5");
    // A "-" leaves the key unset, just as for sector 1, which has no line at all.
    EXPECT_FALSE(k.b[15]);
    EXPECT_FALSE(k.a[1]);
}

TEST(KeyFileTest, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"0 FFFFFFFFFFFF\n", "k.txt line 1: a line is a sector number, key A and key B"},
        {"\n16 FFFFFFFFFFFF FFFFFFFFFFFF\n", "k.txt line 2: a sector is a number from 0 to 15"},
        {"x FFFFFFFFFFFF FFFFFFFFFFFF\n", "line 1: a sector is a number"},
        {"3 FFFFFFFFFFFF FFFFFFFFFFFF\n3 FFFFFFFFFFFF -\n", "k.txt line 2: sector 3 is given twice"},
        {"3 FFFFFFFFFFF FFFFFFFFFFFF\n", "k.txt line 1: a key must be 12 hex digits"},
        {"3 GGGGGGGGGGGG -\n", "a key must be 12 hex digits"},
    };
    for (const Case& c : cases) {
        try {
            parse_key_file(c.text, "k.txt");
            // Reached only when parsing did not throw. It records the failure without ending the
            // test, so the remaining cases still run.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const CommandFailure& f) {
            EXPECT_EQ(f.problem.exit_code, kExitUsage);
            EXPECT_NE(f.problem.message.find(c.says), std::string::npos) << f.problem.message;
            // A wrong key is most of a key: the message never quotes it.
            EXPECT_EQ(f.problem.message.find("FFFFFFFFFFF"), std::string::npos) << f.problem.message;
            // The search above uses eleven F digits, the length of the short key, so it would find
            // a full twelve-digit key as well.
            EXPECT_EQ(f.problem.message.find("GGGGGGGGGGGG"), std::string::npos) << f.problem.message;
        }
    }
}

TEST(KeyFileTest, ACardImageGivesTheKeysOfItsTrailers) {
    std::string image(1024, '\0');
    for (int s = 0; s < 16; ++s) {
        // A sector has four blocks of 16 bytes and its trailer is the last: for sector 7 that is
        // (7 * 4 + 3) * 16 = 496.
        const std::size_t t = static_cast<std::size_t>(s * 4 + 3) * 16;
        for (int i = 0; i < 6; ++i) {
            // Key A is the same byte six times but differs by sector, which exposes a wrong sector
            // offset; key B counts up within the key, which exposes a wrong start or byte order.
            image[t + static_cast<std::size_t>(i)] = static_cast<char>(0xA0 + s);
            image[t + 10 + static_cast<std::size_t>(i)] = static_cast<char>(0xB0 + i);
        }
    }
    const KeyFile k = parse_key_file(image, "card.bin");
    EXPECT_EQ(k.a[0], "A0A0A0A0A0A0");
    EXPECT_EQ(k.a[15], "AFAFAFAFAFAF");
    EXPECT_EQ(k.b[7], "B0B1B2B3B4B5");
}

}  // namespace
}  // namespace icrw::tool
