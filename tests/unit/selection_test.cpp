// Card selection: the three open requests and closecard, refusals that send
// nothing, the serial number taken only from a nine-byte answer, and the byte
// forms' conversion and re-reports. What a failed exchange, a null output
// and a missing port do is tested with the command road.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

using SelectionTest = AttachedPortTest;

// An open request that returns the serial number as hex text. The captureless lambdas in the table
// convert to this plain function pointer and hide the extra selector argument of opencard_x_h, so
// one loop can drive all three.
struct HexForm {
    const char* name;
    int32_t (*call)(char*);
    const char* request;  // command text
};

// The selector 0x52 passed by the last row reappears as the fourth byte of its request, 60 05 F1
// 52.
const HexForm kHexForms[] = {
    {"opencard_h", [](char* out) { return opencard_h(out); }, "6003310011"},
    {"open_more_card_h", [](char* out) { return open_more_card_h(out); }, "6003312600"},
    {"opencard_x_h", [](char* out) { return opencard_x_h(0x52, out); }, "6005F152111500"},
};

// The counterpart of HexForm for functions that return the serial number as raw bytes; the
// requests are the same as in kHexForms.
struct ByteForm {
    const char* name;
    int32_t (*call)(unsigned char*);
    const char* request;
};

const ByteForm kByteForms[] = {
    {"opencard", [](unsigned char* out) { return opencard(out); }, "6003310011"},
    {"open_more_card", [](unsigned char* out) { return open_more_card(out); }, "6003312600"},
    {"opencard_x", [](unsigned char* out) { return opencard_x(0x52, out); }, "6005F152111500"},
};

// ---- hex forms ---------------------------------------------------------

TEST_F(SelectionTest, HexFormsSendTheirRequestAndReturnTheSerialNumber) {
    for (const HexForm& f : kHexForms) {
        SCOPED_TRACE(f.name);
        // Starting over for each form keeps the checks on written.size() and index 0 about this
        // form alone.
        restart();
        answer("6006011122334455");  // 18 characters of response text
        // Ten digits, a terminator at index 10, and one guard byte at index 11 that must keep its
        // 'x'.
        char out[12];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(f.call(out), 0);
        ASSERT_EQ(script->written.size(), 1u);
        EXPECT_EQ(written_hex(0), hex_of(frame_of(f.request)));
        EXPECT_STREQ(out, "1122334455");
        EXPECT_EQ(out[11], 'x');
        EXPECT_EQ(context().operation_code, OP_OPEN_CARD);
        EXPECT_EQ(message(), text::kCardOpened);
    }
}

// The length of the answer decides whether out is filled, and the status decides the result;
// neither affects the other. Status 80 with five data bytes fills out yet returns 1, while status
// 01 with six data bytes leaves it empty yet returns 0.
TEST_F(SelectionTest, SerialNumberOnlyFromANineByteAnswerWhateverTheStatus) {
    const struct {
        const char* name;
        const char* answer;
        const char* serial;  // null: bytes 0..9 zero, byte 10 untouched
        int32_t result;
        const char* message;
    } cases[] = {
        {"failure_status_still_fills", "6006801122334455", "1122334455", 1, text::kCardOpenFailed},
        {"status_only_empty", "600100", nullptr, 1, text::kNoCard},
        {"six_data_bytes_empty_even_ok", "600701112233445566", nullptr, 0, text::kCardOpened},
        {"four_data_bytes_empty", "60050211223344", nullptr, 1, text::kManyCards},
    };
    for (const HexForm& f : kHexForms) {
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            restart();
            answer(c.answer);
            char out[12];
            std::memset(out, 'x', sizeof out);
            EXPECT_EQ(f.call(out), c.result);
            if (c.serial) {
                EXPECT_STREQ(out, c.serial);
            } else {
                // Only the ten digit positions are cleared and the terminator's place is not, so a
                // caller finds an empty string but must not count on byte 10.
                for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], '\0') << i;
                EXPECT_EQ(out[10], 'x') << "byte 10 left";
            }
            EXPECT_EQ(message(), c.message);
        }
    }
}

// The null output is parameter 1 for the first two functions but parameter 2 for opencard_x_h,
// where the selector comes first. 256 and -1 lie just outside the range 0 to 255. In the last row
// both arguments are bad, and ST_PARAM1 shows that the selector is checked before the pointer.
const RefusalCase kRefusals[] = {
    {"opencard_h_null", [] { return opencard_h(nullptr); }, ST_PARAM1, OP_OPEN_CARD},
    {"open_more_card_h_null", [] { return open_more_card_h(nullptr); }, ST_PARAM1, OP_OPEN_CARD},
    {"opencard_x_h_null", [] { return opencard_x_h(0x52, nullptr); }, ST_PARAM2, OP_OPEN_CARD},
    {"opencard_x_h_selector_256", [] { char o[12]; return opencard_x_h(256, o); }, ST_PARAM1, OP_OPEN_CARD},
    {"opencard_x_h_selector_minus_1", [] { char o[12]; return opencard_x_h(-1, o); }, ST_PARAM1, OP_OPEN_CARD},
    {"opencard_x_h_selector_before_out", [] { return opencard_x_h(0x1000, nullptr); }, ST_PARAM1, OP_OPEN_CARD},
};

TEST_F(SelectionTest, HexFormsRefuseBeforeSending) {
    expect_refusals(kRefusals);
    // This text belongs to the last row of kRefusals; a new last row with another status would
    // change it.
    EXPECT_EQ(message(), text::kParam1);
}

// The accepted ends of the range, matching the refused -1 and 256 above: 0 goes out as 00 and 255
// as FF. Both answers are queued up front, one for each request.
TEST_F(SelectionTest, SelectorBoundsAreSentAsOneByte) {
    answer("600100");
    answer("600100");
    char out[12];
    opencard_x_h(0, out);
    opencard_x_h(255, out);
    ASSERT_EQ(script->written.size(), 2u);
    EXPECT_EQ(written_hex(0), hex_of(frame_of("6005F100111500")));
    EXPECT_EQ(written_hex(1), hex_of(frame_of("6005F1FF111500")));
}

// ---- byte forms --------------------------------------------------------

TEST_F(SelectionTest, ByteFormsConvertTheSerialNumber) {
    for (const ByteForm& f : kByteForms) {
        SCOPED_TRACE(f.name);
        restart();
        // A5 as the last byte covers a hex letter and a value above 0x7F, which plain decimal
        // digits would not.
        answer("60060111223344A5");
        unsigned char out[7];
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(f.call(out), 0);
        ASSERT_EQ(script->written.size(), 1u);
        EXPECT_EQ(written_hex(0), hex_of(frame_of(f.request)));
        // Ten digits become five bytes, followed by one zero byte; the seventh keeps its fill of
        // 0x55. The caller's buffer therefore needs six bytes.
        const unsigned char expected[7] = {0x11, 0x22, 0x33, 0x44, 0xA5, 0, 0x55};
        EXPECT_EQ(0, std::memcmp(out, expected, 7));
        EXPECT_EQ(context().last_status, 1) << "the hex form's status, re-reported";
        EXPECT_EQ(message(), text::kCardOpened);
    }
}

// Without a serial number the hex text is empty, so the conversion writes just its closing zero at
// index 0 and the old contents from index 1 on remain. The stored status is 0, while the call
// returns 1.
TEST_F(SelectionTest, ByteFormsWriteOneZeroByteForAnAnswerWithoutSerialNumber) {
    for (const ByteForm& f : kByteForms) {
        SCOPED_TRACE(f.name);
        restart();
        answer("600100");
        unsigned char out[6];
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(f.call(out), 1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0x55);
        EXPECT_EQ(context().last_status, 0);
        EXPECT_EQ(message(), text::kNoCard);
    }
}

// A refusal leaves even the first byte alone, unlike an answer without a serial number, which sets
// it to zero.
TEST_F(SelectionTest, OpencardXRefusedSelectorSendsNothingAndLeavesOut) {
    unsigned char out[6];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(opencard_x(256, out), 1);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_TRUE(script->written.empty());
    for (unsigned char b : out) EXPECT_EQ(b, 0x55);
}

// ---- closecard ---------------------------------------------------------

TEST_F(SelectionTest, CloseCardSendsItsRequestAndReportsTheStatus) {
    const struct {
        const char* name;
        const char* answer;  // null: silence
        int32_t result;
        const char* message;
    } cases[] = {
        {"ok", "600101", 0, text::kCardClosed},
        {"no_card", "600100", 1, text::kNoCard},
        {"failed", "600180", 1, text::kCardCloseFailed},
        {"other", "600102", 1, text::kCommandFailed},
        {"silent", nullptr, -1, nullptr},
    };
    // Silence differs from the answered cases in giving -1, and it still leaves exactly one
    // request written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer_or_silence(c.answer);
        EXPECT_EQ(closecard(), c.result);
        ASSERT_EQ(script->written.size(), 1u);
        // The whole frame is spelled out here instead of being built with frame_of; its fourth
        // byte is the XOR of the first three, 60 ^ 01 ^ 38 = 59.
        EXPECT_EQ(written_hex(0), "6001385903");
        EXPECT_EQ(context().operation_code, OP_CLOSE_CARD);
        if (c.message) {
            EXPECT_EQ(message(), c.message);
        } else {
            // The timeout text contains the port number, so the silent case is checked by its
            // error number instead of a fixed text.
            EXPECT_EQ(error_number(), ST_READ_TIMEOUT);
        }
    }
}

}  // namespace
}  // namespace icrw::testing
