// Sector keys and data blocks: the request of every export, the argument
// refusals in order, readblock's copies for every kind of answer, and the
// byte forms' conversions and re-reports. What a failed exchange, a null
// output and a missing port do is tested with the command road.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

// Checks the block and key calls from both ends: the request text they send, and the result,
// status, message and output bytes they leave after a scripted answer. The request and refusal
// tables are handed whole to expect_requests and expect_refusals; the other tests queue an answer,
// make the call and then look at what it left. The tests that loop over cases call restart before
// queueing each answer. kData and kDataBytes are the same 16 bytes as hex text and as raw bytes,
// so both forms of a call can be held to one expected request.
constexpr char kData[] = "00112233445566778899AABBCCDDEEFF";  // 32 characters
// One character short of the 32 that 16 bytes need; with kLongData, one over, it shows that the
// length must match exactly and not merely reach a minimum.
constexpr char kShortData[] = "00112233445566778899AABBCCDDEEF";  // 31
constexpr char kLongData[] = "00112233445566778899AABBCCDDEEFF0";  // 33
constexpr unsigned char kDataBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// A read answer: status 1 and the 16 bytes of kData.
const std::string kReadAnswer = std::string("601101") + kData;

using BlocksTest = AttachedPortTest;

// ---- requests ----------------------------------------------------------

const RequestCase kRequests[] = {
    {"readblock_h_0_4", [] { char o[33]; return readblock_h(0, 4, o); }, "6003320004"},
    {"readblock_h_1_63", [] { char o[33]; return readblock_h(1, 63, o); }, "600332013F"},
    {"readblock", [] { unsigned char o[17]; return readblock(1, 10, o); }, "600332010A"},
    {"writeblock_h_block_0", [] { return writeblock_h(0, 0, kData); }, std::string("6013330000") + kData},
    {"writeblock_h_block_1", [] { return writeblock_h(0, 1, kData); }, std::string("6013330001") + kData},
    {"writeblock_h_block_2", [] { return writeblock_h(1, 2, kData); }, std::string("6013330102") + kData},
    {"writeblock_h_block_62", [] { return writeblock_h(1, 62, kData); }, std::string("601333013E") + kData},
    {"writeblock_h_lower_case", [] { return writeblock_h(0, 1, "00112233445566778899aabbccddeeff"); },
     std::string("6013330001") + kData},
    {"writeblock_bytes", [] { return writeblock(0, 5, kDataBytes); }, std::string("6013330005") + kData},
    {"writekey_h_sector_15", [] { return writekey_h(1, 15, kData); }, std::string("601333013F") + kData},
    {"writekey_h_sector_0", [] { return writekey_h(0, 0, kData); }, std::string("6013330003") + kData},
    {"writekey_bytes", [] { return writekey(0, 1, kDataBytes); }, std::string("6013330007") + kData},
    {"loadkey_h_48", [] { return loadkey_h(0, 48, "FFFFFFFFFFFF"); }, "6009340030FFFFFFFFFFFF"},
    {"loadkey_h_lower_case", [] { return loadkey_h(1, 0, "a0a1a2a3a4a5"); }, "6009340100A0A1A2A3A4A5"},
    {"loadkey_bytes",
     [] {
         // The byte form has to put these six bytes into the request as the text A0A1A2A3A4A5,
         // right after mode 00 and key number 07.
         const unsigned char key[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
         return loadkey(0, 7, key);
     },
     "6009340007A0A1A2A3A4A5"},
};

// The second byte of an expected request counts the bytes after it: 03 for 32 00 04, and hex 13,
// which is 19, for 33, mode, block and 16 data bytes. The writekey rows take a sector but send the
// number of its last block, sector * 4 + 3, so sector 0 sends 03 and sector 15 sends 3F.
// Lower-case input must come out in upper case.
TEST_F(BlocksTest, EveryExportSendsItsRequest) { expect_requests(kRequests); }

// ---- refusals ----------------------------------------------------------

const RefusalCase kRefusals[] = {
    // readblock_h
    {"read_mode_2", [] { char o[33]; return readblock_h(2, 0, o); }, ST_PARAM1, OP_READ_BLOCK},
    {"read_mode_minus_1", [] { char o[33]; return readblock_h(-1, 0, o); }, ST_PARAM1, OP_READ_BLOCK},
    {"read_all_wrong", [] { return readblock_h(2, 64, nullptr); }, ST_PARAM1, OP_READ_BLOCK},
    {"read_block_minus_1", [] { char o[33]; return readblock_h(0, -1, o); }, ST_PARAM2, OP_READ_BLOCK},
    {"read_block_64", [] { char o[33]; return readblock_h(0, 64, o); }, ST_PARAM2, OP_READ_BLOCK},
    {"read_out_null", [] { return readblock_h(0, 0, nullptr); }, ST_PARAM3, OP_READ_BLOCK},
    {"read_bytes_block_64", [] { unsigned char o[17]; return readblock(0, 64, o); }, ST_PARAM2, OP_READ_BLOCK},
    // writeblock_h
    {"write_mode_2_all_wrong", [] { return writeblock_h(2, 99, nullptr); }, ST_PARAM1, OP_WRITE_BLOCK},
    {"write_block_64", [] { return writeblock_h(0, 64, kData); }, ST_PARAM2, OP_WRITE_BLOCK},
    {"write_block_minus_1", [] { return writeblock_h(0, -1, kData); }, ST_PARAM2, OP_WRITE_BLOCK},
    {"write_data_null", [] { return writeblock_h(0, 1, nullptr); }, ST_PARAM3, OP_WRITE_BLOCK},
    {"write_data_31", [] { return writeblock_h(0, 1, kShortData); }, ST_PARAM3, OP_WRITE_BLOCK},
    {"write_data_33", [] { return writeblock_h(0, 1, kLongData); }, ST_PARAM3, OP_WRITE_BLOCK},
    {"write_trailer_3", [] { return writeblock_h(0, 3, kData); }, ST_PARAM2, OP_WRITE_BLOCK},
    {"write_trailer_63", [] { return writeblock_h(1, 63, kData); }, ST_PARAM2, OP_WRITE_BLOCK},
    {"write_length_before_trailer", [] { return writeblock_h(0, 3, kShortData); }, ST_PARAM3,
     OP_WRITE_BLOCK},
    {"write_bytes_null", [] { return writeblock(0, 1, nullptr); }, ST_PARAM3, OP_WRITE_BLOCK},
    {"write_bytes_mode_before_null", [] { return writeblock(2, 1, nullptr); }, ST_PARAM1, OP_WRITE_BLOCK},
    {"write_bytes_trailer", [] { return writeblock(0, 7, kDataBytes); }, ST_PARAM2, OP_WRITE_BLOCK},
    // loadkey_h
    {"key_mode_2", [] { return loadkey_h(2, 0, "FFFFFFFFFFFF"); }, ST_PARAM1, OP_LOAD_KEY},
    {"key_number_49", [] { return loadkey_h(0, 49, "FFFFFFFFFFFF"); }, ST_PARAM2, OP_LOAD_KEY},
    {"key_number_minus_1", [] { return loadkey_h(0, -1, "FFFFFFFFFFFF"); }, ST_PARAM2, OP_LOAD_KEY},
    {"key_null", [] { return loadkey_h(0, 0, nullptr); }, ST_PARAM3, OP_LOAD_KEY},
    {"key_11", [] { return loadkey_h(0, 0, "FFFFFFFFFFF"); }, ST_PARAM3, OP_LOAD_KEY},
    {"key_13", [] { return loadkey_h(0, 0, "FFFFFFFFFFFFF"); }, ST_PARAM3, OP_LOAD_KEY},
    {"key_bytes_null", [] { return loadkey(0, 0, nullptr); }, ST_PARAM3, OP_LOAD_KEY},
    // writekey_h
    {"trailer_mode_2", [] { return writekey_h(2, 0, kData); }, ST_PARAM1, OP_WRITE_KEY},
    {"trailer_sector_16", [] { return writekey_h(0, 16, kData); }, ST_PARAM2, OP_WRITE_KEY},
    {"trailer_sector_minus_1", [] { return writekey_h(0, -1, kData); }, ST_PARAM2, OP_WRITE_KEY},
    {"trailer_data_null", [] { return writekey_h(0, 0, nullptr); }, ST_PARAM3, OP_WRITE_KEY},
    {"trailer_data_31", [] { return writekey_h(0, 0, kShortData); }, ST_PARAM3, OP_WRITE_KEY},
    {"trailer_bytes_null", [] { return writekey(0, 0, nullptr); }, ST_PARAM3, OP_WRITE_KEY},
};

// Rows with several wrong arguments pin the order of the checks: readblock_h(2, 64, nullptr)
// reports ST_PARAM1, the first of its three faults. The trailer check is the exception to plain
// argument order. Block 3 with good data gives ST_PARAM2, but block 3 with 31 characters gives
// ST_PARAM3, so the data length is tested before the block is refused as a trailer. The byte forms
// keep the order too: a bad mode is reported ahead of null data.
TEST_F(BlocksTest, RefusalsInArgumentOrderSendNothing) { expect_refusals(kRefusals); }

// Both ends of the accepted range, 0 and 48; the refusal table holds their neighbours -1 and 49.
// Two frames written shows that neither call was refused before sending.
TEST_F(BlocksTest, LoadKeyAcceptsKeyNumbers0And48) {
    answer("600101");
    answer("600101");
    EXPECT_EQ(loadkey_h(0, 0, "FFFFFFFFFFFF"), 0);
    EXPECT_EQ(loadkey_h(1, 48, "FFFFFFFFFFFF"), 0);
    EXPECT_EQ(script->written.size(), 2u);
    EXPECT_EQ(message(), text::kKeyLoaded);
}

// ---- readblock_h -------------------------------------------------------

TEST_F(BlocksTest, ReadBlockHexCopiesThirtyTwoCharactersForEveryAnswer) {
    // The hex form copies whatever data the answer holds, whether its status is success or
    // failure, and fills the rest of the 33 bytes with zeros. In 60050111223344 the count 05
    // covers status 01 and four data bytes, so out gets the eight characters 11223344 and then 25
    // zero bytes.
    const struct {
        const char* name;
        std::string answer;
        std::string expected;  // what out reads as; the rest of its 33 bytes are zero
        int32_t result;
        const char* message;
    } cases[] = {
        {"ok", kReadAnswer, kData, 0, text::kBlockRead},
        {"failure_status_copies_too", std::string("601180") + kData, kData, 1, text::kBlockReadFailed},
        {"auth_failure", std::string("601181") + kData, kData, 1, text::kAuthFailed},
        // Shorter answers: their own data characters, then zero bytes; the
        // BCC is never copied as data.
        {"status_only", "600100", "", 1, text::kNoCard},
        {"four_data_bytes", "60050111223344", "11223344", 0, text::kBlockRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer(c.answer);
        // One byte more than the 33 the call may fill, so that a write past the end changes
        // out[33] instead of going unnoticed.
        char out[34];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(readblock_h(0, 4, out), c.result);
        EXPECT_EQ(std::string(out), c.expected);
        // The string comparison above stops at the first zero byte and cannot see what follows it,
        // so the fill is checked byte by byte up to index 32.
        for (std::size_t i = c.expected.size(); i < 33; ++i) EXPECT_EQ(out[i], '\0') << i;
        EXPECT_EQ(out[33], 'x') << "nothing past byte 32";
        EXPECT_EQ(message(), c.message);
    }
}

// ---- readblock ---------------------------------------------------------

TEST_F(BlocksTest, ReadBlockConvertsAndReportsOk) {
    answer(kReadAnswer);
    // Sixteen data bytes, the zero byte that readblock puts after them, and one guard byte that
    // has to keep its 0x55.
    unsigned char out[18];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(readblock(0, 4, out), 0);
    EXPECT_EQ(0, std::memcmp(out, kDataBytes, 16));
    EXPECT_EQ(out[16], 0);
    EXPECT_EQ(out[17], 0x55);
    EXPECT_EQ(context().last_status, ST_OK) << "the byte form reports the library-level success";
    EXPECT_EQ(message(), text::kCommandOk);
}

// Counterpart of the test above with the same answer: readblock_h leaves the answer's own status
// byte, 01, in last_status and the block-read message, where readblock replaces both with the
// general success.
TEST_F(BlocksTest, ReadBlockHexLastStatusIsTheReaderByte) {
    answer(kReadAnswer);
    char out[33];
    EXPECT_EQ(readblock_h(0, 4, out), 0);
    EXPECT_EQ(context().last_status, 1);
    EXPECT_EQ(message(), text::kBlockRead);
}

// Status 01 with only four data bytes still counts as success, so a result of 0 does not tell the
// caller that a full block arrived.
TEST_F(BlocksTest, ReadBlockShortAnswerGivesZeroBytesForTheRest) {
    answer("60050111223344");
    unsigned char out[17];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(readblock(0, 4, out), 0);
    // The 13 elements without an initializer are zero, so comparing all 17 bytes checks the fill
    // and the closing zero byte as well.
    const unsigned char expected[17] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(0, std::memcmp(out, expected, 17));
}

// Unlike readblock_h, which copies the data of a failed read, the byte form leaves the caller's
// buffer alone unless the read succeeded. The reader_failure answer carries a full block to prove
// it.
TEST_F(BlocksTest, ReadBlockFailureStatusIsReReportedAndLeavesOutUnwritten) {
    const struct {
        const char* name;
        std::string answer;
        // The answer's status byte as a number: hex 80 is 128. It stays in last_status after a
        // failure, while a success turns into ST_OK.
        int32_t status;
    } cases[] = {
        {"reader_failure", std::string("601180") + kData, 128},
        {"no_card", "600100", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer(c.answer);
        unsigned char out[17];
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(readblock(0, 4, out), 1);
        EXPECT_EQ(context().last_status, c.status);
        // The block data holds 0x55 only at index 5, so a copy would show in the other bytes.
        for (unsigned char b : out) EXPECT_EQ(b, 0x55);
    }
}

// ---- results of the write and key commands -----------------------------

TEST_F(BlocksTest, WriteAndKeyResultsFollowTheirGroups) {
    const struct {
        const char* name;
        FixedCall call;
        const char* answer;  // null: silence
        int32_t result;
        int32_t error_number;
        const char* message;  // null: not checked (a port message)
    } cases[] = {
        {"writeblock_ok", [] { return writeblock_h(0, 1, kData); }, "600101", 0, 0, text::kBlockWritten},
        {"writeblock_failed", [] { return writeblock_h(0, 1, kData); }, "600180", 1, 13, text::kBlockWriteFailed},
        {"writeblock_auth", [] { return writeblock(0, 1, kDataBytes); }, "600181", 1, 21, text::kAuthFailed},
        {"writeblock_timeout", [] { return writeblock(0, 1, kDataBytes); }, nullptr, -1, ST_READ_TIMEOUT, nullptr},
        {"writekey_ok", [] { return writekey_h(0, 1, kData); }, "600101", 0, 0, text::kKeyWritten},
        {"writekey_failed", [] { return writekey(0, 1, kDataBytes); }, "600180", 1, 8, text::kKeyWriteFailed},
        {"writekey_no_card", [] { return writekey_h(0, 1, kData); }, "600100", 1, 1, text::kNoCard},
        {"writekey_timeout", [] { return writekey_h(0, 1, kData); }, nullptr, -1, ST_READ_TIMEOUT, nullptr},
        {"loadkey_ok", [] { return loadkey_h(0, 0, "FFFFFFFFFFFF"); }, "600101", 0, 0, text::kKeyLoaded},
        {"loadkey_failed", [] { return loadkey_h(0, 0, "FFFFFFFFFFFF"); }, "600180", 1, 10, text::kKeyLoadFailed},
        {"loadkey_status_0", [] { return loadkey_h(0, 0, "FFFFFFFFFFFF"); }, "600100", 1, 24, text::kCommandFailed},
        {"loadkey_timeout", [] { return loadkey_h(0, 0, "FFFFFFFFFFFF"); }, nullptr, -1, ST_READ_TIMEOUT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer_or_silence(c.answer);
        // The call has to come first: error_number and message below describe the outcome it
        // leaves behind.
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(error_number(), c.error_number);
        // The three time-out rows carry a null message; their result and error number are still
        // checked.
        if (c.message) {
            EXPECT_EQ(message(), c.message);
        }
    }
}

}  // namespace
}  // namespace icrw::testing
