// The shared command road: operation code first, argument refusals that
// send nothing, re-reports of a failed exchange, the status byte deciding the
// result, and the copies out of an answer.
#include <gtest/gtest.h>

#include <cctype>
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

// A key-carrying request must declare its secret bytes; composed without
// them it is refused unsent, while the same command bytes without a key
// (a data block) go out as composed.
TEST_F(CommandTest, UndeclaredKeysAreNeverSent) {
    for (const char* text : {"600934000BA1B2C3D4E5F6", "601333000700112233445566778899AABBCCDDEEFF", "6003320007"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(transact("%s", text));
        EXPECT_EQ(context().last_status, ST_PARAM1);
    }
    EXPECT_TRUE(script->written.empty());
    answer("600101");
    EXPECT_TRUE(transact("%s", "601333000600112233445566778899AABBCCDDEEFF"));
    answer("600101");
    EXPECT_TRUE(transact(protocol::secrets_of(protocol::code::kLoadKey, {}), "%s", "600934000BA1B2C3D4E5F6"));
    EXPECT_EQ(script->written.size(), 2u);
}

// Whether any of the context's four buffers holds the bytes, raw or as
// hex text of either case.
bool buffers_hold(const Bytes& secret) {
    const ReaderContext& ctx = context();
    const std::string hex = hex_of(secret);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string raw(secret.begin(), secret.end());
    const std::string_view buffers[] = {
        {ctx.command_text, sizeof ctx.command_text},
        {reinterpret_cast<const char*>(ctx.send_buffer), sizeof ctx.send_buffer},
        {ctx.receive_buffer, sizeof ctx.receive_buffer},
        {reinterpret_cast<const char*>(ctx.scratch), sizeof ctx.scratch},
    };
    for (const std::string_view b : buffers)
        for (const std::string& needle : {raw, hex, lower})
            if (b.find(needle) != std::string_view::npos) return true;
    return false;
}

// After an exchange that carried a key, no buffer of the library holds it,
// whatever the outcome; other exchanges leave their answer readable.
TEST_F(CommandTest, KeyCarryingExchangesLeaveNoKeyInTheBuffers) {
    const Bytes key_a = bytes_of("A1B2C3D4E5F6"), key_b = bytes_of("B1B2B3B4B5B6");
    const struct {
        const char* name;
        const char* answer;  // response text, "" for silence
        int32_t (*call)();
        const Bytes& secret;
    } cases[] = {
        {"load_key", "600101", [] { return loadkey_h(0, 1, "a1b2c3d4e5f6"); }, key_a},
        {"load_key_bytes", "600101", [] {
             const unsigned char key[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
             return loadkey(0, 1, key);
         }, key_a},
        {"load_key_unanswered", "", [] { return loadkey_h(0, 1, "A1B2C3D4E5F6"); }, key_a},
        {"write_key", "600101",
         [] { return writekey_h(0, 1, "A1B2C3D4E5F6FF078069B1B2B3B4B5B6"); }, key_b},
        {"trailer_read", "601101" "000000000000FF078069B1B2B3B4B5B6",
         [] {
             char out[33];
             return readblock_h(0, 7, out);
         },
         key_b},
        {"trailer_read_bytes", "601101" "000000000000FF078069B1B2B3B4B5B6",
         [] {
             unsigned char out[17];
             return readblock(0, 7, out);
         },
         key_b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.answer == '\0') silence(); else answer(c.answer);
        c.call();
        EXPECT_FALSE(script->written.empty());
        EXPECT_FALSE(buffers_hold(c.secret));
    }
    answer("601101" "00112233445566778899AABBCCDDEEFF");
    char out[33];
    EXPECT_EQ(readblock_h(0, 5, out), 0);
    EXPECT_TRUE(buffers_hold(bytes_of("8899AABBCCDD"))) << "a data block is no secret: the buffers are not cleared";
}

TEST_F(CommandTest, HasLengthNeverReadsPastTheLengthAsked) {
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(has_length(nullptr, 0));
    EXPECT_TRUE(has_length("", 0));
    EXPECT_FALSE(has_length(unterminated, 3));  // reads at most 4 characters
}

}  // namespace
}  // namespace icrw::testing
