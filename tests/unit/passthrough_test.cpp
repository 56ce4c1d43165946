// CPU card and SAM pass-through: APDUs wrapped unchanged into one request,
// the refusals that keep a command text within its buffer, the response data
// handed back as text or bytes, and the SAM reset and CPU card close. What
// a failed exchange and a null output do is tested with the command road.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

using PassthroughTest = AttachedPortTest;

// Scratch outputs the table rows write into.
char text_out[512];
// The shortest command a byte form sends: CLA, INS, P1, P2, none of them
// zero, and the terminating zero byte.
const unsigned char kApdu[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
unsigned char bytes_out[512];

const RequestCase kRequests[] = {
    {"empty_apdu", [] { return pro_command_h("", text_out); }, "600188"},
    {"card_apdu", [] { return pro_command_h("00A4040002", text_out); }, "60068800A4040002"},
    {"lower_case_apdu_same_frame", [] { return pro_command_h("00a4", text_out); }, "60038800A4"},
    {"sam_apdu", [] { return sam_command_h("0084000008", text_out); }, "6006980084000008"},
    {"card_bytes", [] { return pro_command(kApdu, bytes_out); }, "600588" "80CA9F7F"},
    {"sam_bytes_end_at_the_first_zero", [] {
         const unsigned char apdu[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x01};
         return sam_command(apdu, bytes_out);
     }, "600698123456789A"},
    {"sam_reset_h", [] { return sam_reset_h(text_out); }, "600199"},
    {"sam_reset", [] { return sam_reset(bytes_out); }, "600199"},
    {"close_pro", [] { return close_pro(); }, "600158"},
};

TEST_F(PassthroughTest, EachCommandSendsItsRequest) { expect_requests(kRequests); }

TEST_F(PassthroughTest, EmptyApduFrameAndLongestApdus) {
    answer("600101");
    char out[505];
    EXPECT_EQ(pro_command_h("", out), 0);
    EXPECT_EQ(written_hex(0), "600188E903");

    const std::string text(504, 'A');
    answer("600101");
    EXPECT_EQ(sam_command_h(text.c_str(), out), 0);
    std::vector<unsigned char> bytes(252, 0x41);
    bytes.push_back(0);
    answer("600101");
    EXPECT_EQ(pro_command(bytes.data(), bytes_out), 0);
    ASSERT_EQ(script->written.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(script->written[i].size(), 257u);
        EXPECT_EQ(script->written[i][1], 0xFD);
    }
}

const std::string kOddLongText(505, 'A');
const std::string kEvenLongText(506, 'A');
// Exactly 253 command bytes and no terminator: the count must stop there,
// and under ASan reading past it would fail the test.
std::vector<unsigned char> unterminated(253, 0x41);

// The byte forms store no operation code of their own.
const RefusalCase kRefusals[] = {
    {"card_null_apdu", [] { return pro_command_h(nullptr, text_out); }, ST_PARAM1, OP_PRO_COMMAND},
    {"card_odd_apdu", [] { return pro_command_h("00A", text_out); }, ST_PARAM1, OP_PRO_COMMAND},
    {"card_apdu_of_505", [] { return pro_command_h(kOddLongText.c_str(), text_out); }, ST_PARAM1,
     OP_PRO_COMMAND},
    {"card_apdu_of_506", [] { return pro_command_h(kEvenLongText.c_str(), text_out); }, ST_PARAM1,
     OP_PRO_COMMAND},
    {"card_null_out", [] { return pro_command_h("00A4", nullptr); }, ST_PARAM2, OP_PRO_COMMAND},
    {"sam_null_apdu_before_out", [] { return sam_command_h(nullptr, nullptr); }, ST_PARAM1, OP_SAM_COMMAND},
    {"sam_null_out", [] { return sam_command_h("", nullptr); }, ST_PARAM2, OP_SAM_COMMAND},
    {"reset_null_out", [] { return sam_reset_h(nullptr); }, ST_PARAM1, OP_SAM_RESET},
    {"card_bytes_null_apdu", [] { return pro_command(nullptr, bytes_out); }, ST_PARAM1, 0},
    {"card_bytes_253", [] { return pro_command(unterminated.data(), bytes_out); }, ST_PARAM1, 0},
    {"sam_bytes_253", [] { return sam_command(unterminated.data(), bytes_out); }, ST_PARAM1, 0},
    // A command is at least CLA, INS, P1 and P2; the byte forms cannot
    // carry a zero byte, so a shorter one would go out cut or empty.
    {"card_bytes_empty", [] { return pro_command(kApdu + 4, bytes_out); }, ST_PARAM1, 0},
    {"card_bytes_zero_first", [] {
         const unsigned char apdu[] = {0x00, 0xA4, 0x04, 0x00};
         return pro_command(apdu, bytes_out);
     }, ST_PARAM1, 0},
    {"sam_bytes_of_3", [] { return sam_command(kApdu + 1, bytes_out); }, ST_PARAM1, 0},
    {"sam_bytes_cut_to_2_by_a_zero", [] {
         const unsigned char apdu[] = {0x80, 0x84, 0x00, 0x08};
         return sam_command(apdu, bytes_out);
     }, ST_PARAM1, 0},
};

TEST_F(PassthroughTest, RefusedArgumentsSendNothing) { expect_refusals(kRefusals); }

TEST_F(PassthroughTest, HexFormsHandBackTheDataWhateverTheStatus) {
    const struct {
        const char* name;
        int32_t (*call)(char*);
        const char* answer;
        const char* data;
        int32_t result;
        const char* message;
    } cases[] = {
        {"card_ok_no_data", [](char* out) { return pro_command_h("00A4", out); }, "600101", "", 0,
         text::kOperationOk},
        {"card_failed_with_data", [](char* out) { return pro_command_h("00A4", out); }, "6003806A82",
         "6A82", 1, text::kOperationFailed},
        {"sam_bad_command", [](char* out) { return sam_command_h("0084", out); }, "60016E", "", 1,
         text::kBadCommand},
        {"sam_response", [](char* out) { return sam_command_h("0084", out); }, "6006011122339000",
         "1122339000", 0, text::kOperationOk},
        {"reset_answer", [](char* out) { return sam_reset_h(out); }, "6004013B6F00", "3B6F00", 0,
         text::kOperationOk},
        {"reset_has_no_bad_command_row", [](char* out) { return sam_reset_h(out); }, "60016E", "", 1,
         text::kCommandFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        char out[505];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(c.call(out), c.result);
        EXPECT_STREQ(out, c.data);
        EXPECT_EQ(message(), c.message);
    }
}

TEST_F(PassthroughTest, LongestAnswerFitsTheOutputs) {
    std::string data;
    for (int i = 0; i < 251; ++i) data += hex_of({static_cast<uint8_t>(i)});
    answer("60FC01" + data);
    char text[505];
    EXPECT_EQ(pro_command_h("00B0", text), 0);
    EXPECT_EQ(std::string(text), data);

    answer("60FC01" + data);
    unsigned char bytes[253];
    EXPECT_EQ(pro_command(kApdu, bytes), 0);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 251)), data);
    EXPECT_EQ(bytes[251], 0);
}

TEST_F(PassthroughTest, ByteFormsConvertOnSuccessAndReportOk) {
    answer("6003019000");
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(sam_command(kApdu, out), 0);
    EXPECT_EQ(hex_of(Bytes(out, out + 3)), "900000");
    EXPECT_EQ(message(), text::kCommandOk);

    answer("600101");
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(pro_command(kApdu, out), 0);
    EXPECT_EQ(out[0], 0) << "no data: a single zero byte";
    EXPECT_EQ(out[1], 0xEE);

    answer("6004013B6F00");
    EXPECT_EQ(sam_reset(out), 0);
    EXPECT_EQ(hex_of(Bytes(out, out + 4)), "3B6F0000");
    EXPECT_EQ(error_number(), ST_OK);
}

TEST_F(PassthroughTest, ByteFormFailureLeavesOutUntouched) {
    answer("6003806A82");
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(pro_command(kApdu, out), 1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(error_number(), 16);

    answer("600180");
    EXPECT_EQ(sam_reset(out), 1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(context().last_status, 0x80);
}

TEST_F(PassthroughTest, CloseProAnswersFromTheCardCloseGroup) {
    answer("600180");
    EXPECT_EQ(close_pro(), 1);
    EXPECT_EQ(message(), text::kCardCloseFailed);
    answer("600101");
    EXPECT_EQ(close_pro(), 0);
    EXPECT_EQ(message(), text::kCardClosed);
}

}  // namespace
}  // namespace icrw::testing
