// The shared command road: operation code first, argument refusals that
// send nothing, re-reports of a failed exchange, the status byte deciding the
// result, and the copies out of an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "fixture.h"
#include "card/card_layout.h"
#include "commands/command.h"

namespace icrw::testing {
namespace {

// A command written on the road, as the exports are.
int32_t sample_command(int32_t mode, const char* text, char* out) {
    begin_command(OP_READ_BLOCK);
    if (const auto refused = first_refusal({{is_key_mode(mode), ST_PARAM1},
                                            {has_length(text, 4), ST_PARAM2},
                                            {out != nullptr, ST_PARAM3}}))
        return report_status(*refused);
    const Answer answer = transact("600332%02X%s", mode, text);
    if (!answer) return rereport_status();
    answer.copy_fixed(out, 8);
    return answer.report_status();
}

class CommandTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        attach();
    }
};

TEST_F(CommandTest, FirstFailedCheckInArgumentOrderDecidesAndNothingIsSent) {
    const struct {
        const char* name;
        int32_t mode;
        const char* text;
        bool out;
        int32_t status;
    } cases[] = {
        {"all_wrong", 2, nullptr, false, ST_PARAM1},
        {"text_null", 0, nullptr, false, ST_PARAM2},
        {"text_short", 1, "abc", true, ST_PARAM2},
        {"text_long", 1, "abcde", true, ST_PARAM2},
        {"out_null", 1, "abcd", false, ST_PARAM3},
    };
    char out[16];
    for (const auto& c : cases) {
        context().operation_code = 99;
        EXPECT_EQ(sample_command(c.mode, c.text, c.out ? out : nullptr), 1) << c.name;
        EXPECT_EQ(context().last_status, c.status) << c.name;
        EXPECT_EQ(context().operation_code, OP_READ_BLOCK) << c.name << ": stored before the tests";
    }
    EXPECT_TRUE(script->written.empty());
}

TEST_F(CommandTest, FailedExchangeIsReReportedAndNothingIsCopied) {
    silence();
    char out[16] = "untouched";
    EXPECT_EQ(sample_command(0, "0A0B", out), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_STREQ(out, "untouched");

    // A retry limit is re-reported too, classified by the operation's group.
    for (int i = 0; i < 5; ++i) answer("6001E0");
    EXPECT_EQ(sample_command(0, "0A0B", out), 1);
    EXPECT_EQ(context().last_status, ST_RESEND_LIMIT);
    EXPECT_EQ(error_number(), 24);
}

TEST_F(CommandTest, StatusByteDecidesTheResultAndDataIsCopiedEitherWay) {
    answer("600501" "11223344");
    char out[16];
    EXPECT_EQ(sample_command(1, "0a0b", out), 0);
    EXPECT_EQ(written_hex(0), hex_of(frame_of("600332010A0B")));
    EXPECT_STREQ(out, "11223344");
    EXPECT_EQ(context().last_status, 1);

    answer("600580" "55667788");
    EXPECT_EQ(sample_command(1, "0a0b", out), 1);
    EXPECT_STREQ(out, "55667788");
    EXPECT_EQ(error_number(), 12);
}

TEST_F(CommandTest, ShortAnswerFillsTheFixedFieldWithZeroBytes) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    answer("600301" "AABB");
    EXPECT_EQ(sample_command(0, "0000", out), 0);
    EXPECT_STREQ(out, "AABB");
    for (int i = 4; i <= 8; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[9], 'x');

    std::memset(out, 'x', sizeof out);
    answer("600101");  // status only: the BCC is not data
    EXPECT_EQ(sample_command(0, "0000", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[9], 'x');
}

TEST_F(CommandTest, AnswerCopiesAndValues) {
    std::strcpy(context().receive_buffer, "600501E80300008F");
    const Answer answer(0);
    EXPECT_EQ(answer.status_byte(), 1);
    EXPECT_EQ(answer.data_text(), "E8030000");
    EXPECT_EQ(answer.value_le(), 1000);
    char out[8];
    answer.copy_data(out, 4);
    EXPECT_STREQ(out, "E803");

    std::strcpy(context().receive_buffer, "600501FFFFFFFF61");
    EXPECT_EQ(Answer(0).value_le(), -1);
    std::strcpy(context().receive_buffer, "60010160");
    EXPECT_EQ(Answer(0).data_text(), "");
    EXPECT_EQ(Answer(0).value_le(), 0);
    std::strcpy(context().receive_buffer, "6060");  // cut answer, no status byte
    EXPECT_EQ(Answer(0).status_byte(), 0x99);
}

TEST_F(CommandTest, TemplateThatDoesNotFitIsNeverSent) {
    const std::string huge(600, 'A');
    const Answer answer = transact("60FF88%s", huge.c_str());
    EXPECT_FALSE(answer);
    EXPECT_EQ(context().last_status, ST_PARAM1);
    EXPECT_TRUE(script->written.empty());
}

TEST_F(CommandTest, HasLengthNeverReadsPastTheLengthAsked) {
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(has_length(nullptr, 0));
    EXPECT_TRUE(has_length("", 0));
    EXPECT_FALSE(has_length(unterminated, 3));  // reads at most 4 characters
}

}  // namespace
}  // namespace icrw::testing
