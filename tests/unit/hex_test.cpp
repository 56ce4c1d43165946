// Hex text codec: conversions, refusals, overlap, and the rule that success
// leaves the last status alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

using HexTest = LibraryTest;

// `bytes` is the expected output without the closing zero byte, and its size also decides how
// large an output buffer the test allocates.
struct DecodeCase {
    const char* name;
    const char* text;
    std::vector<uint8_t> bytes;
};

// A pair of characters becomes one byte from the low four bits of each digit value, so non-hex
// characters are converted and not refused. For "GZ" the values are 16 and 35, whose low nibbles 0
// and 3 give 0x03. For " 1" the space counts as -23, low nibble 9, which gives 0x91.
TEST_F(HexTest, DecodesEitherCaseAndNonHexCharactersByTheNibbleRule) {
    const DecodeCase cases[] = {
        {"empty", "", {}},
        {"mixed_case", "0a1B", {0x0A, 0x1B}},
        {"lower_case_command", "6004b0", {0x60, 0x04, 0xB0}},
        {"G_and_Z", "GZ", {0x03}},
        {"g_and_0", "g0", {0x00}},
        {"zz", "zz", {0x33}},
        {"space_then_1", " 1", {0x91}},
        {"high_codes", "\xFF\x80", {0x89}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Two bytes beyond the data: the first must become the closing zero, the second must keep
        // 0xEE. For the empty text these are out[0] and out[1].
        std::vector<unsigned char> out(c.bytes.size() + 2, 0xEE);
        EXPECT_EQ(hextoascii(c.text, out.data()), 0);
        for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << i;
        EXPECT_EQ(out[c.bytes.size()], 0) << "zero byte after the data";
        EXPECT_EQ(out[c.bytes.size() + 1], 0xEE) << "nothing written past it";
    }
}

TEST_F(HexTest, DecodeLimitsAndRefusals) {
    // 1024 characters is the longest text accepted. It decodes to 512 bytes, so out[511] holds the
    // last of them and out[512] the closing zero.
    std::string longest(1024, 'A');
    std::vector<unsigned char> out(600, 0);
    EXPECT_EQ(hextoascii(longest.c_str(), out.data()), 0);
    EXPECT_EQ(out[511], 0xAA);
    EXPECT_EQ(out[512], 0);

    struct Refusal {
        const char* name;
        const char* text;
        unsigned char* out;
        int32_t status;
    };
    // 1026 is the next even length above the limit, so the refusal can only come from the length
    // and not from an odd count.
    std::string too_long(1026, 'A');
    // The last row has two bad arguments: the odd length of the text is found before the null
    // output, so the status names the first argument.
    const Refusal refusals[] = {
        {"null_text", nullptr, out.data(), ST_PARAM1},
        {"odd", "abc", out.data(), ST_PARAM1},
        {"too_long", too_long.c_str(), out.data(), ST_PARAM1},
        {"null_out", "00", nullptr, ST_PARAM2},
        {"odd_beats_null_out", "0", nullptr, ST_PARAM1},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Set to a nonzero value in each round, so that the 0 expected below proves that this very
        // call made a report.
        context().resend_counter = 2;
        out[0] = 0x5A;
        EXPECT_EQ(hextoascii(r.text, r.out), 1);
        EXPECT_EQ(context().last_status, r.status);
        EXPECT_EQ(context().resend_counter, 0) << "a refusal is a report";
        EXPECT_EQ(out[0], 0x5A) << "nothing written";
    }
}

TEST_F(HexTest, EncodesUpperCaseAndRefusesBadArguments) {
    const unsigned char data[] = {0xAB, 0x0F};
    char out[8];
    // The fill shows where writing stops: two bytes give four characters and a terminator in
    // out[0] to out[4], so out[5] must still be 'x'. Length 0 is accepted below and writes the
    // terminator alone.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(asciitohex(data, 2, out), 0);
    EXPECT_STREQ(out, "AB0F");
    EXPECT_EQ(out[5], 'x');
    EXPECT_EQ(asciitohex(data, 0, out), 0);
    EXPECT_STREQ(out, "");

    // 512 bytes is the upper limit of the encoder. The text takes 1024 characters with its
    // terminator at index 1024, which leaves index 1025 untouched; 513 is refused below with the
    // same status as a negative length.
    std::vector<unsigned char> big(512, 0x5C);
    std::vector<char> text(1100, 'x');
    EXPECT_EQ(asciitohex(big.data(), 512, text.data()), 0);
    EXPECT_EQ(std::strlen(text.data()), 1024u);
    EXPECT_EQ(text[1025], 'x');

    EXPECT_EQ(asciitohex(nullptr, 2, out), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_EQ(asciitohex(data, 513, out), 1);
    EXPECT_EQ(context().last_status, ST_PARAM2);
    EXPECT_EQ(asciitohex(data, -1, out), 1);
    EXPECT_EQ(context().last_status, ST_PARAM2);
    EXPECT_EQ(asciitohex(data, 2, nullptr), 1);
    EXPECT_EQ(context().last_status, ST_PARAM3);
}

// Every placement of the output relative to the input gives the result of
// separate buffers, in both directions.
TEST_F(HexTest, AnyOverlapGivesTheResultOfSeparateBuffers) {
    const std::string text = "00112233445566778899AABBCCDDEEFF0a1b2c3d";
    const std::size_t n = text.size() / 2;
    std::vector<unsigned char> expected(n + 1);
    ASSERT_EQ(hextoascii(text.c_str(), expected.data()), 0);
    // The text has 40 characters, so the shifts run from -40, where the 21 output bytes end before
    // the input begins, through every partial overlap to +40, where the output starts on the
    // input's terminator.
    for (int shift = -(int)text.size(); shift <= (int)text.size(); ++shift) {
        // A fresh area for each shift, because decoding in place destroys the text. With 168 bytes
        // and the input at 80, the output stays inside the area at both extremes.
        std::vector<char> area(4 * text.size() + 8, 0);
        char* in = area.data() + 2 * text.size();
        std::memcpy(in, text.c_str(), text.size() + 1);
        auto* out = reinterpret_cast<unsigned char*>(in + shift);
        ASSERT_EQ(hextoascii(in, out), 0);
        EXPECT_EQ(std::memcmp(out, expected.data(), n + 1), 0) << "decode shift " << shift;
    }
    // Drops the closing zero byte that the decoder added, leaving the 20 data bytes as input for
    // the opposite direction.
    std::vector<unsigned char> bytes(expected.begin(), expected.end() - 1);
    std::string hex(2 * n + 1, '\0');
    ASSERT_EQ(asciitohex(bytes.data(), (int32_t)n, hex.data()), 0);
    for (int shift = -(int)(2 * n); shift <= (int)(2 * n); ++shift) {
        std::vector<unsigned char> area(8 * n + 8, 0);
        unsigned char* in = area.data() + 3 * n;
        std::memcpy(in, bytes.data(), n);
        char* out = reinterpret_cast<char*>(in + shift);
        ASSERT_EQ(asciitohex(in, (int32_t)n, out), 0);
        // Reading `out` as a C string also checks the place of the terminator. `hex` carries one
        // extra character for its own terminator, which substr cuts off.
        EXPECT_EQ(std::string(out), hex.substr(0, 2 * n)) << "encode shift " << shift;
    }
}

TEST_F(HexTest, SuccessLeavesTheLastStatusOfTheCommandBefore) {
    context().operation_code = OP_READ_BLOCK;
    report_status(128);
    // Set after the report, so that the report itself cannot change it and the value 3 can only be
    // lost through the two conversions.
    context().nak_counter = 3;
    unsigned char out[4];
    char text[8];
    EXPECT_EQ(hextoascii("0102", out), 0);
    EXPECT_EQ(asciitohex(out, 2, text), 0);
    EXPECT_EQ(context().last_status, 128);
    EXPECT_EQ(context().nak_counter, 3);
    EXPECT_EQ(error_number(), 12);
}

// Letters of either case count on from 10, so 'z' is 35. The other non-digits here follow the
// character code minus 55, taken as a signed byte: '/' is 47 - 55 = -8, and 0xFF is 255 - 55 =
// 200, which reads as -56. Bits above the low byte are dropped first, so 0x130 is treated as '0'.
TEST_F(HexTest, DigitValues) {
    const struct {
        const char* name;
        int32_t digit;
        int32_t value;
    } cases[] = {
        {"digit_0", '0', 0},
        {"digit_9", '9', 9},
        {"lower_a", 'a', 10},
        {"upper_a", 'A', 10},
        {"lower_f", 'f', 15},
        {"upper_f", 'F', 15},
        {"g_past_the_digits", 'G', 16},
        {"z", 'z', 35},
        {"slash_below_0", '/', -8},
        {"space", ' ', -23},
        {"byte_ff", 0xFF, -56},
        {"only_the_low_byte_counts", 0x1FF, -56},
        {"low_byte_of_0x130_is_0", 0x130, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hextodec(c.digit), c.value);
    }
}

}  // namespace
}  // namespace icrw::testing
