// Integer and XOR conversions: the worked examples of 0x1A2B3C4D in every
// function, the argument tests in their order, the two status behaviours,
// the length limits and overlapping buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

// Every test starts after a previous command's failure, so that it can see
// whether a conversion replaced the last status or left it alone.
class IntegerTest : public LibraryTest {
protected:
    // The failure is planted after the base set-up, so that nothing done there can replace it.
    void SetUp() override {
        LibraryTest::SetUp();
        leave_an_earlier_failure();
    }
    // The eight caller-facing conversions end with a report of ST_OK.
    void expect_reported_ok() const {
        EXPECT_EQ(context().last_status, ST_OK);
        EXPECT_EQ(context().resend_counter, 0);
        EXPECT_EQ(context().nak_counter, 0);
    }
    void expect_refused(int32_t result, int32_t status) const {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(context().last_status, status);
    }
};

TEST_F(IntegerTest, BigEndianWorkedExamples) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(ulongtohex(0x1A2B3C4Du, text), 0);
    EXPECT_STREQ(text, "1A2B3C4D");
    EXPECT_EQ(text[9], 'x') << "exactly 9 bytes written";
    expect_reported_ok();

    uint32_t value = 0;
    // The call before left ST_OK behind. Without putting the earlier status back, the next check
    // for a reported ST_OK would pass even if the conversion reported nothing. The same step
    // precedes the other checked calls below.
    context().last_status = kEarlierStatus;
    EXPECT_EQ(hextoulong("1A2B3C4D", &value), 0);
    EXPECT_EQ(value, 0x1A2B3C4Du);
    expect_reported_ok();
    EXPECT_EQ(hextoulong("1a2b3c4d", &value), 0);
    EXPECT_EQ(value, 0x1A2B3C4Du);

    // Two bytes more than the result needs, so that a terminator or an overrun would show as a
    // changed 0xEE.
    unsigned char bytes[6];
    std::memset(bytes, 0xEE, sizeof bytes);
    context().last_status = kEarlierStatus;
    EXPECT_EQ(ulongtoascii(0x1A2B3C4Du, bytes), 0);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 6)), "1A2B3C4DEEEE") << "four bytes, no terminator";
    expect_reported_ok();

    context().last_status = kEarlierStatus;
    // Reads back the four bytes that ulongtoascii has just written, so the two functions are also
    // checked as inverses.
    EXPECT_EQ(asciitoulong(4, bytes, &value), 0);
    EXPECT_EQ(value, 0x1A2B3C4Du);
    expect_reported_ok();

    std::memset(text, 'x', sizeof text);
    context().last_status = kEarlierStatus;
    EXPECT_EQ(uinttohex(0x1A2B3C4D, text), 0);
    EXPECT_STREQ(text, "3C4D") << "upper 16 bits ignored";
    EXPECT_EQ(text[5], 'x');
    expect_reported_ok();
    EXPECT_EQ(uinttohex(-1, text), 0);
    EXPECT_STREQ(text, "FFFF");

    context().last_status = kEarlierStatus;
    // uinttohex keeps the low half of its number, but hextouint keeps the leading half of its
    // text: from the same eight digits one gives 3C4D and the other 0x1A2B. The two are inverses
    // only for text of up to four digits, as with "3C4D" below.
    EXPECT_EQ(hextouint("1A2B3C4D", &value), 0);
    EXPECT_EQ(value, 0x1A2Bu) << "first two bytes only";
    expect_reported_ok();
    EXPECT_EQ(hextouint("3C4D", &value), 0);
    EXPECT_EQ(value, 0x3C4Du);
}

// Text shorter than the full width is aligned to the left and filled with zero bytes, not read as
// a small number: "FF" gives 0xFF000000 and 0xFF00. "00000001" is 1 for hextoulong but 0 for
// hextouint, which drops the last two bytes.
TEST_F(IntegerTest, ShortHexTextFillsTheLeadingBytes) {
    const struct {
        const char* name;
        const char* text;
        uint32_t ulong_value;
        uint32_t uint_value;
    } cases[] = {
        {"empty", "", 0, 0},
        {"two_bytes", "1A2B", 0x1A2B0000u, 0x1A2Bu},
        {"four_bytes_low_one", "00000001", 1, 0},
        {"one_byte", "FF", 0xFF000000u, 0xFF00u},
        {"four_bytes_all_ones", "FFFFFFFF", 0xFFFFFFFFu, 0xFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero start value shows that the missing bytes are really cleared, and that empty
        // text stores 0 and does not leave the output alone.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(hextoulong(c.text, &value), 0);
        EXPECT_EQ(value, c.ulong_value);
        value = 0xDEADBEEF;
        EXPECT_EQ(hextouint(c.text, &value), 0);
        EXPECT_EQ(value, c.uint_value);
    }
}

TEST_F(IntegerTest, LittleEndianWorkedExamplesLeaveStatusUntouched) {
    unsigned char bytes[6];
    std::memset(bytes, 0xEE, sizeof bytes);
    EXPECT_EQ(longtoascii(0x1A2B3C4D, bytes), 0);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 6)), "4D3C2B1AEEEE") << "four bytes, no terminator";
    expect_earlier_failure_kept();  // longtoascii and asciitolong report nothing

    int32_t value = 0;
    EXPECT_EQ(asciitolong(bytes, &value), 0);
    EXPECT_EQ(value, 0x1A2B3C4D);
    expect_earlier_failure_kept();
}

TEST_F(IntegerTest, LongtoasciiAndAsciitolongRoundTripEveryValueNegativeIncluded) {
    // The list covers the step from one byte to two (255, 256), both ends of the range, and
    // negative values, whose sign bit travels in the last byte.
    const int32_t values[] = {0, 1, 255, 256, 0x7FFFFFFF, -1, -256, INT32_MIN, 100000};
    for (int32_t v : values) {
        unsigned char bytes[4];
        int32_t back = 0;
        ASSERT_EQ(longtoascii(v, bytes), 0);
        ASSERT_EQ(asciitolong(bytes, &back), 0);
        EXPECT_EQ(back, v);
    }
    unsigned char bytes[4];
    longtoascii(-1, bytes);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 4)), "FFFFFFFF") << "two's complement";
    // The bytes of -1 are all equal and say nothing about their order. INT32_MIN is 0x80000000, so
    // its only nonzero byte must come last.
    longtoascii(INT32_MIN, bytes);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 4)), "00000080");
}

// Each refusal: the call, the status it must leave. Arguments are tested in
// order, so a call with several bad arguments names the first.
struct Refusal {
    // Also becomes part of the GoogleTest test name, so it must be unique in the table and use
    // only letters, digits and underscores.
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. The calls
    // therefore work on the globals below.
    int32_t (*call)();
    int32_t status;
};

// Shared by the rows of the table, and therefore refilled by the test before each call, except
// g_bytes. That one serves as input and, in one row, as output too, and must keep 1, 2, 3, 4
// throughout.
uint32_t g_u32;
int32_t g_i32;
unsigned char g_bytes[4] = {1, 2, 3, 4};
char g_text[300];

// The status gives the position of the bad argument in the call. Rows with several bad arguments
// fix the order of the tests: hextoulong("123", nullptr) names the output, because null pointers
// are looked for before the length, whereas hextoascii names its odd text first. straxorstrb_h
// checks its three pointers, then the first text, then the second. A second text that is longer
// than the first is still refused if its length is odd, as "12345" is.
const Refusal kRefusals[] = {
    {"hextoulong_null_text", [] { return hextoulong(nullptr, &g_u32); }, ST_PARAM1},
    {"hextoulong_null_text_and_out", [] { return hextoulong(nullptr, nullptr); }, ST_PARAM1},
    {"hextoulong_null_out", [] { return hextoulong("1A2B", nullptr); }, ST_PARAM2},
    {"hextoulong_null_out_before_length", [] { return hextoulong("123", nullptr); }, ST_PARAM2},
    {"hextoulong_odd", [] { return hextoulong("1A2B3C4", &g_u32); }, ST_PARAM1},
    {"hextoulong_ten", [] { return hextoulong("1A2B3C4D5E", &g_u32); }, ST_PARAM1},
    {"hextouint_null_text", [] { return hextouint(nullptr, &g_u32); }, ST_PARAM1},
    {"hextouint_null_out", [] { return hextouint("1A2B", nullptr); }, ST_PARAM2},
    {"hextouint_odd", [] { return hextouint("1A2", &g_u32); }, ST_PARAM1},
    {"hextouint_ten_not_four_is_the_limit", [] { return hextouint("1A2B3C4D5E", &g_u32); }, ST_PARAM1},
    {"ulongtohex_null_out", [] { return ulongtohex(1, nullptr); }, ST_PARAM2},
    {"uinttohex_null_out", [] { return uinttohex(1, nullptr); }, ST_PARAM2},
    {"asciitoulong_length_5", [] { return asciitoulong(5, g_bytes, &g_u32); }, ST_PARAM1},
    {"asciitoulong_length_minus_1", [] { return asciitoulong(-1, nullptr, nullptr); }, ST_PARAM1},
    {"asciitoulong_null_bytes", [] { return asciitoulong(4, nullptr, nullptr); }, ST_PARAM2},
    {"asciitoulong_null_out", [] { return asciitoulong(4, g_bytes, nullptr); }, ST_PARAM3},
    {"ulongtoascii_null_out", [] { return ulongtoascii(1, nullptr); }, ST_PARAM2},
    {"straxorstrb_length_257", [] { return straxorstrb(257, g_bytes, g_bytes, g_bytes); }, ST_PARAM1},
    {"straxorstrb_length_minus_1", [] { return straxorstrb(-1, nullptr, nullptr, nullptr); }, ST_PARAM1},
    {"straxorstrb_null_first", [] { return straxorstrb(4, nullptr, nullptr, nullptr); }, ST_PARAM2},
    {"straxorstrb_null_second", [] { return straxorstrb(4, g_bytes, nullptr, nullptr); }, ST_PARAM3},
    {"straxorstrb_null_out", [] { return straxorstrb(4, g_bytes, g_bytes, nullptr); }, ST_PARAM4},
    {"xor_h_null_first", [] { return straxorstrb_h(nullptr, nullptr, nullptr); }, ST_PARAM1},
    {"xor_h_null_second", [] { return straxorstrb_h("12", nullptr, nullptr); }, ST_PARAM2},
    {"xor_h_null_out", [] { return straxorstrb_h("12", "34", nullptr); }, ST_PARAM3},
    {"xor_h_null_out_before_odd_first", [] { return straxorstrb_h("123", "34", nullptr); }, ST_PARAM3},
    {"xor_h_odd_first", [] { return straxorstrb_h("123", "3456", g_text); }, ST_PARAM1},
    {"xor_h_odd_first_before_short_second", [] { return straxorstrb_h("123", "", g_text); }, ST_PARAM1},
    {"xor_h_second_shorter", [] { return straxorstrb_h("1234", "12", g_text); }, ST_PARAM2},
    {"xor_h_second_odd", [] { return straxorstrb_h("1234", "12345", g_text); }, ST_PARAM2},
    {"longtoascii_null_out", [] { return longtoascii(1, nullptr); }, ST_PARAM2},
    {"asciitolong_null_bytes", [] { return asciitolong(nullptr, &g_i32); }, ST_PARAM1},
    {"asciitolong_both_null", [] { return asciitolong(nullptr, nullptr); }, ST_PARAM1},
    {"asciitolong_null_out", [] { return asciitolong(g_bytes, nullptr); }, ST_PARAM2},
};

// WithParamInterface supplies GetParam, which TEST_P needs. The base is LibraryTest and not
// IntegerTest, so no earlier failure is planted here; the test sets the state it compares by
// itself.
class RefusalTest : public LibraryTest, public ::testing::WithParamInterface<Refusal> {};

// One body serves every row, so it checks all the shared outputs, whichever of them the call was
// given. A new row that uses another output needs its own fill and check here.
TEST_P(RefusalTest, ReportsTheFirstBadArgumentAndWritesNothing) {
    std::memset(g_text, 'x', sizeof g_text);
    g_u32 = 0xDEADBEEF;
    // A nonzero count, so that the 0 expected after the call can only come from the report of the
    // refusal.
    context().resend_counter = 2;
    EXPECT_EQ(GetParam().call(), 1);
    EXPECT_EQ(context().last_status, GetParam().status);
    EXPECT_EQ(context().resend_counter, 0) << "a refusal is reported";
    EXPECT_EQ(g_u32, 0xDEADBEEF);
    EXPECT_EQ(g_text[0], 'x');
    EXPECT_EQ(hex_of(Bytes(g_bytes, g_bytes + 4)), "01020304");
}

// The last argument names each instance after its row, so a failure shows the refused case by name
// and not by its index.
INSTANTIATE_TEST_SUITE_P(AllConversions, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntegerTest, AsciitoulongReadsOnlyThePromisedBytesAsLeadingBytes) {
    const unsigned char bytes[4] = {0x1A, 0x2B, 0x3C, 0x4D};
    // Indexed by the length. The bytes given fill the number from the top and the rest are zero:
    // length 2 gives 0x1A2B0000, and length 0 gives 0 although no byte is read.
    const uint32_t expected[] = {0, 0x1A000000u, 0x1A2B0000u, 0x1A2B3C00u, 0x1A2B3C4Du};
    for (int32_t length = 0; length <= 4; ++length) {
        // A heap copy of exactly `length` bytes: reading past it would show
        // under the address sanitizer.
        auto* promised = new unsigned char[length == 0 ? 1 : length];
        std::memcpy(promised, bytes, static_cast<std::size_t>(length));
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(asciitoulong(length, promised, &value), 0) << length;
        EXPECT_EQ(value, expected[length]) << length;
        delete[] promised;
    }
}

// 256 bytes is the largest length accepted; the table of refusals holds 257. The output has one
// byte more, which must stay as filled.
TEST_F(IntegerTest, StraxorstrbXorsBytesWithinItsLimits) {
    unsigned char first[256], second[256], out[257];
    for (int i = 0; i < 256; ++i) {
        first[i] = static_cast<unsigned char>(i);
        // The cast keeps the low byte of a pattern that differs from the first input. At i = 1 it
        // is 0xA5 ^ 3 = 0xA6, and the expected output is 0x01 ^ 0xA6 = 0xA7.
        second[i] = static_cast<unsigned char>(0xA5 ^ (3 * i));
    }
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(straxorstrb(256, first, second, out), 0);
    expect_reported_ok();
    // ASSERT ends the test at the first wrong byte, where EXPECT could print up to 256 failures.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], first[i] ^ second[i]) << i;
    EXPECT_EQ(out[256], 0xEE) << "no terminator";

    // Length 0 writes nothing and still reports ST_OK.
    context().last_status = kEarlierStatus;
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(straxorstrb(0, first, second, out), 0);
    EXPECT_EQ(out[0], 0xEE);
    expect_reported_ok();
}

// With a shift of +1, a plain forward loop would store 0x01 ^ 0xF0 = 0xF1 over the second input
// byte before reading it, and then give 0xF1 ^ 0xE0 = 0x11 where 0xE2 is expected. With -1, a
// backward loop would fail in the same way, so neither direction alone is enough for both.
TEST_F(IntegerTest, StraxorstrbOverlapGivesTheResultOfSeparateBuffers) {
    const Bytes a = bytes_of("0102030405060708"), b = bytes_of("F0E0D0C0B0A09080");
    const std::string expected = "F1E2D3C4B5A69788";
    // out equal to an input, and shifted by one byte either way.
    for (int shift : {0, 1, -1}) {
        // Eight data bytes with one spare on each side: the output starts at area[0] for shift -1
        // and ends at area[9] for +1.
        unsigned char area[10] = {};
        unsigned char* data = area + 1;
        std::memcpy(data, a.data(), 8);
        unsigned char* out = data + shift;
        ASSERT_EQ(straxorstrb(8, data, b.data(), out), 0) << shift;
        EXPECT_EQ(hex_of(Bytes(out, out + 8)), expected) << shift;
    }
}

TEST_F(IntegerTest, StraxorstrbHexWritesUpperCaseTextOfTheFirstLength) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    // Digits of either case are read, but the result is upper case: 0F ^ FF = F0 and 0F ^ 00 = 0F.
    // The four characters and the terminator fill out[0] to out[4].
    EXPECT_EQ(straxorstrb_h("0F0F", "ff00", out), 0);
    EXPECT_STREQ(out, "F00F");
    EXPECT_EQ(out[5], 'x') << "length(first) + 1 bytes";
    expect_reported_ok();

    // Characters of the second text beyond the first's length are ignored.
    EXPECT_EQ(straxorstrb_h("1A2B", "FFFF123456", out), 0);
    EXPECT_STREQ(out, "E5D4");
    EXPECT_EQ(straxorstrb_h("", "", out), 0);
    EXPECT_STREQ(out, "");
}

// The limit here counts characters, so 256 of them stand for 128 bytes, while straxorstrb accepts
// 256 bytes. Each digit pair is A ^ 5 = F, which makes the expected text all F.
TEST_F(IntegerTest, StraxorstrbHexAcceptsA256CharacterFirstTextAndRefuses258) {
    std::string first(256, 'A'), second(256, '5');
    char out[300];
    EXPECT_EQ(straxorstrb_h(first.c_str(), second.c_str(), out), 0);
    EXPECT_EQ(std::string(out), std::string(256, 'F'));
    // Both texts grow by two characters, so they stay even and equally long, and only the limit on
    // the first can cause the refusal.
    first += "AA";
    second += "55";
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(straxorstrb_h(first.c_str(), second.c_str(), out), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_EQ(out[0], 'x');
}

TEST_F(IntegerTest, StraxorstrbHexWithOutEqualToEitherInput) {
    // The second text is the digit-by-digit complement of the first, so every result digit is F.
    // An input digit that was overwritten before being read would show up at once.
    char first[] = "0123456789abcdef";
    char second[] = "FEDCBA9876543210";
    char separate[17];
    ASSERT_EQ(straxorstrb_h(first, second, separate), 0);
    EXPECT_STREQ(separate, "FFFFFFFFFFFFFFFF");

    char a[17], b[17];
    std::strcpy(a, first);
    std::strcpy(b, second);
    ASSERT_EQ(straxorstrb_h(a, b, a), 0);
    EXPECT_STREQ(a, separate);
    // `a` now holds the result of the call before and must be restored. `b` was only read so far
    // and still holds the second text.
    std::strcpy(a, first);
    ASSERT_EQ(straxorstrb_h(a, b, b), 0);
    EXPECT_STREQ(b, separate);
    std::strcpy(a, first);
    // All three arguments are the same buffer. Any text combined with itself gives zeros, and the
    // output keeps the 16 digits of the input.
    ASSERT_EQ(straxorstrb_h(a, a, a), 0);
    EXPECT_STREQ(a, "0000000000000000");
}

TEST_F(IntegerTest, SuccessOfAReportingConversionReplacesAnEarlierFailureMessage) {
    char message[64] = {};
    // The failure comes from SetUp, since no command runs in this test. The return value, not the
    // text in `message`, is what is compared.
    EXPECT_EQ(getwyicerror(message), 12) << "read-block failure";
    char text[9];
    ulongtohex(1, text);
    EXPECT_EQ(getwyicerror(message), ST_OK);

    // A little-endian conversion leaves the earlier failure in place.
    context().last_status = kEarlierStatus;
    // Restoring last_status alone is enough to bring back the number 12, so the conversion before
    // did not disturb anything else that number depends on. longtoascii must then leave it as it
    // is.
    unsigned char bytes[4];
    longtoascii(7, bytes);
    EXPECT_EQ(getwyicerror(message), 12);
}

}  // namespace
}  // namespace icrw::testing
