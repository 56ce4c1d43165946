// Purses and value operations: the requests with both amount byte orders,
// the refusals that send nothing, the text and integer results taken out of
// full, failed and short answers, and the CPU-card debit's byte form. What
// a failed exchange and a null output do is tested with the command road.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

using PursesTest = AttachedPortTest;

// Scratch outputs the table rows write into.
char text_out[16];
// Eight hex characters and a terminator fill nine bytes of a text result, and the byte form fills
// five, so sixteen leaves room in both buffers.
unsigned char bytes_out[16];
// The refusal test presets this to 77 and looks at it again after all its rows, so a row there
// that wrote its result would show.
int32_t value_out;
// The same seven bytes as the text "11223344556677" in the prodecrement_h row. Both rows expect
// one and the same request, which ties the byte form to the text form.
const unsigned char kCardData[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Each expected text stops before the check byte and the end byte. The second byte counts the
// command byte and all that follows it: in 60083D000102E8030000 the 08 covers 3D, the application
// 0001, the file 02 and four amount bytes. 1000 is 0x3E8, so decrement, increment and prodecrement
// carry E8030000 while the purse commands carry 000003E8. The purse commands also take negative
// amounts and send them in two's complement. The forms by sector put a zero byte after the sector,
// ahead of the amount or the option.
const RequestCase kRequests[] = {
    {"decrement_amount_least_significant_first", [] { return decrement("0001", "02", 1000, text_out); },
     "60083D000102E8030000"},
    {"decrement_amount_zero", [] { return decrement("0001", "02", 0, text_out); }, "60083D00010200000000"},
    {"increment", [] { return increment("0001", "02", 1000, text_out); }, "60083C000102E8030000"},
    {"increment_largest_amount", [] { return increment("0001", "02", INT_MAX, text_out); },
     "60083C000102FFFFFF7F"},
    {"prodecrement_h", [] { return prodecrement_h("0001", 1000, "11223344556677", text_out); },
     "600E5D0001E803000011223344556677"},
    {"prodecrement_converts_card_data", [] { return prodecrement("0001", 1000, kCardData, bytes_out); },
     "600E5D0001E803000011223344556677"},
    {"progetbalance", [] { return progetbalance("0001", &value_out); }, "60035E0001"},
    {"purse_file_amount_most_significant_first",
     [] { return decrement_purse_file("0001", "02", 1000, &value_out); }, "600852000102000003E8"},
    {"purse_file_negative_amount", [] { return decrement_purse_file("0001", "02", -1, &value_out); },
     "600852000102FFFFFFFF"},
    {"purse_by_sector", [] { return decrement_purse(0, 1, 1000, &value_out); }, "600851000100000003E8"},
    {"purse_by_last_sector_least_amount", [] { return decrement_purse(1, 15, INT_MIN, &value_out); },
     "600851010F0080000000"},
    {"check_purse_file", [] { return check_purse_file("0001", "02", 1, &value_out); }, "60055400010201"},
    {"check_purse", [] { return check_purse(1, 15, 0, &value_out); }, "600553010F0000"},
    {"restore_purse_file", [] { return restore_purse_file("0001", "02", 0); }, "60055600010200"},
    {"restore_purse", [] { return restore_purse(0, 3, 1); }, "60055500030001"},
};

// A row added to kRequests is covered here without further code.
TEST_F(PursesTest, EachCommandSendsItsRequest) { expect_requests(kRequests); }

// The only test in this file that compares whole frames, with the check byte and the end byte 03.
// The check byte is the XOR of every byte before it: 60^08^3D^00^01^02^E8^03^00^00 gives BD.
// Increment differs in the command byte alone, 3C for 3D, and so ends in BC.
TEST_F(PursesTest, WorkedExampleFrames) {
    char out[9];
    int32_t value = 0;
    answer("600101");
    decrement("0001", "02", 1000, out);
    answer("600101");
    increment("0001", "02", 1000, out);
    answer("600101");
    decrement_purse_file("0001", "02", 1000, &value);
    // The count must hold before the frames are read by index; with fewer than three, written_hex
    // would reach past the last one.
    ASSERT_EQ(script->written.size(), 3u);
    EXPECT_EQ(written_hex(0), "60083D000102E8030000BD03");
    EXPECT_EQ(written_hex(1), "60083C000102E8030000BC03");
    EXPECT_EQ(written_hex(2), "600852000102000003E8D203");
}

// A row gives the call, the status and the operation code expected in the context. The status
// names the position of the first bad argument, so rows with several bad ones fix the order of the
// tests: decrement_purse(2, 16, 1, nullptr) is wrong in three places and must report the first.
// Negative amounts are refused for decrement, increment and prodecrement only. restore_purse
// stores OP_CHECK_PURSE, unlike restore_purse_file, which stores a code of its own.
const RefusalCase kRefusals[] = {
    {"decrement_all_wrong", [] { return decrement(nullptr, nullptr, -1, nullptr); }, ST_PARAM1, OP_DECREMENT},
    {"decrement_file_id_of_1", [] { return decrement("0001", "2", 1, text_out); }, ST_PARAM2, OP_DECREMENT},
    {"decrement_negative_amount", [] { return decrement("0001", "02", -1, text_out); }, ST_PARAM3,
     OP_DECREMENT},
    {"decrement_null_out", [] { return decrement("0001", "02", 1, nullptr); }, ST_PARAM4, OP_DECREMENT},
    {"increment_negative_amount", [] { return increment("0001", "02", INT_MIN, text_out); }, ST_PARAM3,
     OP_INCREMENT},
    {"prodecrement_h_app_of_5", [] { return prodecrement_h("00011", 1, "11223344556677", text_out); },
     ST_PARAM1, OP_PRO_DECREMENT},
    {"prodecrement_h_negative_amount", [] { return prodecrement_h("0001", -1, "11223344556677", text_out); },
     ST_PARAM2, OP_PRO_DECREMENT},
    {"prodecrement_h_data_of_13", [] { return prodecrement_h("0001", 1, "1122334455667", text_out); },
     ST_PARAM3, OP_PRO_DECREMENT},
    {"prodecrement_h_null_out", [] { return prodecrement_h("0001", 1, "11223344556677", nullptr); },
     ST_PARAM4, OP_PRO_DECREMENT},
    {"prodecrement_null_data", [] { return prodecrement("0001", 1, nullptr, bytes_out); }, ST_PARAM3,
     OP_PRO_DECREMENT},
    {"prodecrement_negative_amount", [] { return prodecrement("0001", -1, kCardData, bytes_out); },
     ST_PARAM2, OP_PRO_DECREMENT},
    // A debit is never sent when its result cannot be delivered; the other
    // arguments are tested first.
    {"prodecrement_bad_app_before_null_out", [] { return prodecrement("001", 1, kCardData, nullptr); },
     ST_PARAM1, OP_PRO_DECREMENT},
    {"prodecrement_null_data_before_null_out", [] { return prodecrement("0001", 1, nullptr, nullptr); },
     ST_PARAM3, OP_PRO_DECREMENT},
    {"balance_null_app", [] { return progetbalance(nullptr, &value_out); }, ST_PARAM1, OP_GET_BALANCE},
    {"balance_null_out", [] { return progetbalance("0001", nullptr); }, ST_PARAM2, OP_GET_BALANCE},
    {"purse_file_app_of_3", [] { return decrement_purse_file("001", "02", 1, &value_out); }, ST_PARAM1,
     OP_DECREMENT_PURSE_FILE},
    {"purse_file_null_file_id", [] { return decrement_purse_file("0001", nullptr, 1, &value_out); },
     ST_PARAM2, OP_DECREMENT_PURSE_FILE},
    {"purse_file_null_out", [] { return decrement_purse_file("0001", "02", 1, nullptr); }, ST_PARAM4,
     OP_DECREMENT_PURSE_FILE},
    {"purse_key_mode_2", [] { return decrement_purse(2, 16, 1, nullptr); }, ST_PARAM1, OP_DECREMENT_PURSE},
    {"purse_sector_16", [] { return decrement_purse(0, 16, 1, &value_out); }, ST_PARAM2,
     OP_DECREMENT_PURSE},
    {"purse_sector_negative", [] { return decrement_purse(0, -1, 1, &value_out); }, ST_PARAM2,
     OP_DECREMENT_PURSE},
    {"purse_null_out", [] { return decrement_purse(0, 0, 1, nullptr); }, ST_PARAM4, OP_DECREMENT_PURSE},
    {"check_file_option_2", [] { return check_purse_file("0001", "02", 2, &value_out); }, ST_PARAM3,
     OP_CHECK_PURSE_FILE},
    {"check_file_null_out", [] { return check_purse_file("0001", "02", 0, nullptr); }, ST_PARAM4,
     OP_CHECK_PURSE_FILE},
    {"check_key_mode_negative", [] { return check_purse(-1, 0, 0, &value_out); }, ST_PARAM1,
     OP_CHECK_PURSE},
    {"check_option_negative", [] { return check_purse(0, 0, -1, &value_out); }, ST_PARAM3, OP_CHECK_PURSE},
    {"check_null_out", [] { return check_purse(0, 0, 1, nullptr); }, ST_PARAM4, OP_CHECK_PURSE},
    {"restore_file_option_2", [] { return restore_purse_file("0001", "02", 2); }, ST_PARAM3,
     OP_RESTORE_PURSE_FILE},
    {"restore_file_app_null", [] { return restore_purse_file(nullptr, "02", 0); }, ST_PARAM1,
     OP_RESTORE_PURSE_FILE},
    {"restore_sector_16_stores_check_code", [] { return restore_purse(0, 16, 0); }, ST_PARAM2,
     OP_CHECK_PURSE},
};

TEST_F(PursesTest, FirstFailedTestInArgumentOrderDecidesAndNothingIsSentOrWritten) {
    // The outputs are marked once, before the whole table runs, so the checks after it speak for
    // all rows together.
    std::memset(text_out, 'X', sizeof text_out);
    value_out = 77;
    expect_refusals(kRefusals);
    EXPECT_EQ(text_out[0], 'X');
    EXPECT_EQ(value_out, 77);
}

// All nine bytes of the output are written on each answered call: the data bytes as hex
// characters, then zeros up to the end. The answer 60020155 has a count of 2, which is the status
// 01 and one data byte 55, so the output is "55" and seven zeros. A status of 80 changes the
// result and the message but not the copying, and an answer without data must not let the check
// byte pass for data.
TEST_F(PursesTest, ValueChangeCopiesTheAnswerCharactersWhateverTheStatus) {
    const struct {
        const char* name;
        int32_t (*call)(char*);
        const char* answer;
        std::string expected;  // the 9 bytes of out
        // 0 for the reader's status 01 and 1 for the other statuses in this table. An answered
        // refusal is never -1 here.
        int32_t result;
        const char* message;
    } cases[] = {
        {"debited", [](char* out) { return decrement("0001", "02", 1000, out); }, "60050111223344",
         std::string("11223344") + '\0', 0, text::kDebited},
        {"debit_failed_still_copies", [](char* out) { return decrement("0001", "02", 1000, out); },
         "600580AABBCCDD", std::string("AABBCCDD") + '\0', 1, text::kDebitFailed},
        {"status_only_gives_empty_text_not_bcc",
         [](char* out) { return decrement("0001", "02", 1000, out); }, "600101", std::string(9, '\0'), 0,
         text::kDebited},
        {"credited", [](char* out) { return increment("0001", "02", 5, out); }, "60050105000000",
         std::string("05000000") + '\0', 0, text::kCredited},
        {"credit_short_answer", [](char* out) { return increment("0001", "02", 5, out); }, "60020155",
         std::string("55") + std::string(7, '\0'), 0, text::kCredited},
        {"credit_no_card", [](char* out) { return increment("0001", "02", 5, out); }, "600100",
         std::string(9, '\0'), 1, text::kNoCard},
        {"card_debit", [](char* out) { return prodecrement_h("0001", 1, "11223344556677", out); },
         "60050101020304", std::string("01020304") + '\0', 0, text::kDebited},
        {"card_debit_failed", [](char* out) { return prodecrement_h("0001", 1, "11223344556677", out); },
         "60018F", std::string(9, '\0'), 1, text::kDebitFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        char out[9];
        // The X marks make sure that the zeros found afterwards were written by the call and were
        // not there before.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(c.call(out), c.result);
        // The size is given because the output holds zeros; a comparison as C strings would stop
        // at the first one and miss the rest.
        EXPECT_EQ(std::string(out, sizeof out), c.expected);
        EXPECT_EQ(message(), c.message);
    }
}

// The four calls that return a purse value share one rule: the value is taken when the answer
// holds exactly four data bytes, whatever the status, and is 0 otherwise. It is read least
// significant byte first, so E8030000 is 1000, although the amount in a purse request goes out
// most significant byte first.
TEST_F(PursesTest, PurseValueIsTakenOnlyFromFourDataBytes) {
    const struct {
        const char* name;
        int32_t (*call)(int32_t*);
    } purses[] = {
        {"decrement_purse", [](int32_t* out) { return decrement_purse(0, 1, 10, out); }},
        {"decrement_purse_file", [](int32_t* out) { return decrement_purse_file("0001", "02", 10, out); }},
        {"check_purse", [](int32_t* out) { return check_purse(0, 1, 0, out); }},
        {"check_purse_file", [](int32_t* out) { return check_purse_file("0001", "02", 0, out); }},
    };
    // The count byte is one more than the number of data bytes because it includes the status: 05
    // means four and fits, 04 means three and 07 means six, and both of these give 0. Those two
    // rows still succeed, since the result follows the status alone.
    const struct {
        const char* name;
        const char* answer;
        int32_t value;
        int32_t result;
        int32_t error_number;
    } cases[] = {
        {"ok_with_value", "600501E8030000", 1000, 0, 0},
        {"failed_with_value", "600580E8030000", 1000, 1, 15},
        {"insufficient_without_value", "6001A0", 0, 1, 30},
        {"six_data_bytes", "600701E80300000000", 0, 0, 0},
        {"three_data_bytes", "600401E80300", 0, 0, 0},
        {"negative_value", "600501FFFFFFFF", -1, 0, 0},
    };
    // Every call runs against every answer, 24 pairs in all. The two nested traces name both
    // halves of a pair that fails.
    for (const auto& purse : purses) {
        SCOPED_TRACE(purse.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            answer(c.answer);
            // A start value that no row expects, so an expected 0 proves that the call wrote the
            // output rather than left it.
            int32_t value = 12345;
            EXPECT_EQ(purse.call(&value), c.result);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(error_number(), c.error_number);
        }
    }
    // The table compares error numbers only; this last exchange checks the message that goes with
    // status A0.
    answer("6001A0");
    int32_t value = 0;
    check_purse(0, 1, 0, &value);
    EXPECT_EQ(message(), text::kPurseShort);
}

// Stricter than the purse calls about the status and looser about the length. A failed answer
// gives 0 even with four data bytes behind it, and data beyond the fourth byte is ignored:
// E803000001 still reads as 1000. Too little data gives 0 but does not turn a success into a
// failure.
TEST_F(PursesTest, BalanceNeedsSuccessAndFourDataBytes) {
    const struct {
        const char* name;
        const char* answer;
        int32_t value;
        int32_t result;
        const char* message;
    } cases[] = {
        {"ok", "600501E8030000", 1000, 0, text::kBalanceRead},
        {"failed_with_data", "600580E8030000", 0, 1, text::kBalanceFailed},
        {"ok_three_data_bytes", "600401E80300", 0, 0, text::kBalanceRead},
        {"ok_status_only", "600101", 0, 0, text::kBalanceRead},
        {"ok_five_data_bytes_gives_the_first_four", "600601E803000001", 1000, 0, text::kBalanceRead},
        {"no_card", "600100", 0, 1, text::kNoCard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        int32_t value = 12345;
        EXPECT_EQ(progetbalance("0001", &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(message(), c.message);
    }
}

// Unlike prodecrement_h, which fills its output with zeros when the answer has no data, the byte
// form leaves the output untouched unless four data bytes came. With them it writes four bytes and
// a zero, also when the status reports a failure.
TEST_F(PursesTest, CardDebitByteFormConvertsOnlyAFullAnswer) {
    const struct {
        const char* name;
        const char* answer;
        // The lengths are passed to std::string explicitly, so that the bytes of the literal, a
        // final zero among them, are all part of the comparison.
        std::string expected;  // the 5 bytes of out
        int32_t result;
        int32_t last_status;
    } cases[] = {
        {"ok", "60050101020304", std::string("\x01\x02\x03\x04", 4) + '\0', 0, 1},
        {"failed_still_converted", "600580A1B2C3D4", std::string("\xA1\xB2\xC3\xD4\0", 5), 1, 0x80},
        {"status_only_leaves_out", "600101", std::string(5, 'X'), 0, 1},
        {"three_bytes_leave_out", "600401010203", std::string(5, 'X'), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script lives through the whole loop, so the count of one request below holds only if
        // the frames of earlier rows are dropped first.
        script->written.clear();
        answer(c.answer);
        unsigned char out[5];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(prodecrement("0001", 1000, kCardData, out), c.result);
        EXPECT_EQ(script->written.size(), 1u);
        EXPECT_EQ(context().last_status, c.last_status);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), c.expected);
    }
}

// Status A1 gives the general purse failure text and A2 the format text with error number 31. The
// by-sector call reaches these texts under OP_CHECK_PURSE, the same code its refusal row expects.
TEST_F(PursesTest, RestoreAnswersFromThePurseGroup) {
    answer("6001A1");
    EXPECT_EQ(restore_purse(0, 1, 0), 1);
    EXPECT_EQ(context().operation_code, OP_CHECK_PURSE);
    EXPECT_EQ(message(), text::kPurseFailed);
    answer("6001A2");
    EXPECT_EQ(restore_purse_file("0001", "02", 1), 1);
    EXPECT_EQ(error_number(), 31);
    EXPECT_EQ(message(), text::kPurseFormat);
}

}  // namespace
}  // namespace icrw::testing
