// Application directory and file commands: the request of each command,
// the refusals that send nothing, the range a read cuts out of its blocks,
// and the byte forms around their hex forms. What a failed exchange and a
// null output do is tested with the command road.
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

using FilesTest = AttachedPortTest;

// Scratch buffers the table rows write into.
char text_out[512];
// Also serves as data for byte writes that are refused. Some of those counts are far larger than
// the array, so the refusal must come before any data is read. For the hex reads, the largest
// accepted row needs 225 * 2 + 1 = 451 characters of the 512 in the text buffer.
unsigned char bytes_out[512];
const unsigned char kA1B2C3[] = {0xA1, 0xB2, 0xC3};

// A write sends its offset as block and position within 16 bytes: 37 is 2 * 16 + 5, sent as 02 05,
// and 4095 is FF 0F. The next byte counts data bytes, while the hex forms take their length in
// digits, so 6 digits give 03. LEN covers everything from the command byte to the last data byte:
// 1 + 2 + 1 + 2 + 1 + 3 = 0A in the worked example. The extended forms differ in the command byte
// and a file identifier of four digits, which adds one to LEN.
const RequestCase kRequests[] = {
    {"select_directory", [] { return selectadf(); }, "600137"},
    {"verifycard_is_selectadf", [] { return verifycard(); }, "600137"},
    {"select_application", [] { return selectadf_x("0001"); }, "6003370001"},
    {"lower_case_identifier_same_frame", [] { return selectadf_x("00ab"); }, "60033700AB"},
    {"write_worked_example", [] { return writefile_h("0001", "02", 37, 6, "A1B2C3"); },
     "600A39000102020503A1B2C3"},
    {"write_header_only", [] { return writefile_h("0001", "02", 0, 0, ""); }, "600739000102000000"},
    {"write_sends_only_hex_len_characters", [] { return writefile_h("0001", "02", 16, 4, "A1B2C3D4"); },
     "600939000102010002A1B2"},
    {"write_last_offset", [] { return writefile_h("0001", "02", 4095, 2, "FF"); }, "600839000102FF0F01FF"},
    {"write_extended", [] { return writefile_x_h("0001", "0002", 37, 6, "A1B2C3"); },
     "600BF900010002020503A1B2C3"},
    {"write_bytes", [] { return writefile("0001", "02", 37, 3, kA1B2C3); }, "600A39000102020503A1B2C3"},
    {"write_bytes_extended", [] { return writefile_x("0001", "0002", 37, 3, kA1B2C3); },
     "600BF900010002020503A1B2C3"},
    {"read_worked_example_blocks_1_to_3", [] { return readfile_h("0001", "02", 20, 30, text_out); },
     "60063B0001020103"},
    {"read_nothing_at_0_asks_one_block", [] { return readfile_h("0001", "02", 0, 0, text_out); },
     "60063B0001020001"},
    {"read_nothing_at_16_asks_no_block", [] { return readfile_h("0001", "02", 16, 0, text_out); },
     "60063B0001020100"},
    {"read_fifteen_blocks", [] { return readfile_h("0001", "02", 15, 225, text_out); }, "60063B000102000F"},
    {"read_last_offset", [] { return readfile_h("0001", "02", 4095, 1, text_out); }, "60063B000102FF01"},
    {"read_extended", [] { return readfile_x_h("0001", "0002", 20, 30, text_out); }, "6007FB000100020103"},
    {"read_bytes", [] { return readfile("0001", "02", 20, 30, bytes_out); }, "60063B0001020103"},
    {"read_bytes_extended", [] { return readfile_x("0001", "0002", 20, 30, bytes_out); },
     "6007FB000100020103"},
};

// The read rows end in the first block and the number of blocks. Offset 20 with count 30 covers
// bytes 20 to 49, so blocks 1 to 3: 01 03. The numbers fit (offset + count - 1) / 16 - offset / 16
// + 1 with division that truncates toward zero. That explains the two empty reads: at 0, -1 / 16
// is 0 and one block is asked for; at 16, 15 / 16 is 0 and the result is none.
TEST_F(FilesTest, EachCommandSendsItsRequest) { expect_requests(kRequests); }

TEST_F(FilesTest, LongestWritesFillOneFrameThatMatchesItsLen) {
    // 492 digits are 246 bytes; with 7 bytes of command, identifiers, offset and count, LEN is
    // 253. The extended form has one header byte more and so takes 245 bytes, or 490 digits, to
    // reach the same LEN.
    const std::string data(492, 'A');
    answer("600101");
    EXPECT_EQ(writefile_h("0001", "02", 0, 492, data.c_str()), 0);
    answer("600101");
    EXPECT_EQ(writefile_x_h("0001", "0002", 0, 490, data.c_str()), 0);
    ASSERT_EQ(script->written.size(), 2u);
    for (const Bytes& frame : script->written) {
        EXPECT_EQ(frame.size(), 257u);
        EXPECT_EQ(frame[1], 0xFD);
        // The four bytes outside LEN are the start byte, LEN itself, the BCC and the end byte.
        EXPECT_EQ(frame[1] + 4u, frame.size());
    }
}

// Longer than any length in the refusal rows that use it, so those rows fail for the length itself
// (ST_PARAM4) and not for data that is too short (ST_PARAM5).
const std::string kLongData(600, 'A');

// Many rows sit one step past a limit: offset 4096, 494 digits or 247 bytes for a write, 492 or
// 246 for the extended form. Rows with two bad arguments fix the order of the tests: a bad offset
// wins over an odd length, and an odd length over null data. Reads differ in one point, as a null
// output is reported as ST_PARAM5 even when the offset is also bad.
const RefusalCase kRefusals[] = {
    {"select_null_app", [] { return selectadf_x(nullptr); }, ST_PARAM1, OP_SELECT_ADF},
    {"select_app_of_5", [] { return selectadf_x("00012"); }, ST_PARAM1, OP_SELECT_ADF},
    {"write_null_app", [] { return writefile_h(nullptr, "02", 0, 2, "AA"); }, ST_PARAM1, OP_WRITE_FILE},
    {"write_app_of_3", [] { return writefile_h("001", "02", 0, 2, "AA"); }, ST_PARAM1, OP_WRITE_FILE},
    {"write_file_id_of_4", [] { return writefile_h("0001", "0002", 0, 2, "AA"); }, ST_PARAM2, OP_WRITE_FILE},
    {"write_x_file_id_of_2", [] { return writefile_x_h("0001", "02", 0, 2, "AA"); }, ST_PARAM2,
     OP_WRITE_FILE},
    {"write_offset_before_odd_length", [] { return writefile_h("0001", "02", -1, 3, "AAA"); }, ST_PARAM3,
     OP_WRITE_FILE},
    {"write_offset_4096", [] { return writefile_h("0001", "02", 4096, 2, "AA"); }, ST_PARAM3, OP_WRITE_FILE},
    {"write_odd_length_whatever_data", [] { return writefile_h("0001", "02", 0, 3, nullptr); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_negative_length", [] { return writefile_h("0001", "02", 0, -2, "AA"); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_length_494", [] { return writefile_h("0001", "02", 0, 494, kLongData.c_str()); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_x_length_492", [] { return writefile_x_h("0001", "0002", 0, 492, kLongData.c_str()); },
     ST_PARAM4, OP_WRITE_FILE},
    {"write_null_data", [] { return writefile_h("0001", "02", 0, 4, nullptr); }, ST_PARAM5, OP_WRITE_FILE},
    {"write_data_shorter_than_length", [] { return writefile_h("0001", "02", 0, 4, "A1"); }, ST_PARAM5,
     OP_WRITE_FILE},
    {"write_bytes_count_247", [] { return writefile("0001", "02", 0, 247, bytes_out); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_x_bytes_count_246", [] { return writefile_x("0001", "0002", 0, 246, bytes_out); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_bytes_negative_count", [] { return writefile("0001", "02", 0, -1, bytes_out); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_bytes_count_doubling_past_int", [] { return writefile("0001", "02", 0, INT_MAX, bytes_out); },
     ST_PARAM4, OP_WRITE_FILE},
    {"write_bytes_least_count", [] { return writefile("0001", "02", 0, INT_MIN, bytes_out); }, ST_PARAM4,
     OP_WRITE_FILE},
    {"write_bytes_null_data", [] { return writefile("0001", "02", 0, 3, nullptr); }, ST_PARAM5,
     OP_WRITE_FILE},
    {"read_null_app", [] { return readfile_h(nullptr, "02", 0, 1, text_out); }, ST_PARAM1, OP_READ_FILE},
    {"read_file_id_of_4", [] { return readfile_h("0001", "0002", 0, 1, text_out); }, ST_PARAM2,
     OP_READ_FILE},
    {"read_x_file_id_of_2", [] { return readfile_x_h("0001", "02", 0, 1, text_out); }, ST_PARAM2,
     OP_READ_FILE},
    {"read_null_out_before_offset", [] { return readfile_h("0001", "02", -1, 1, nullptr); }, ST_PARAM5,
     OP_READ_FILE},
    {"read_negative_offset", [] { return readfile_h("0001", "02", -1, 1, text_out); }, ST_PARAM3,
     OP_READ_FILE},
    {"read_offset_4096", [] { return readfile_h("0001", "02", 4096, 1, text_out); }, ST_PARAM3,
     OP_READ_FILE},
    {"read_negative_count", [] { return readfile_h("0001", "02", 0, -1, text_out); }, ST_PARAM4,
     OP_READ_FILE},
    {"read_sixteen_blocks", [] { return readfile_h("0001", "02", 15, 226, text_out); }, ST_PARAM4,
     OP_READ_FILE},
    {"read_241_bytes", [] { return readfile_x_h("0001", "0002", 0, 241, text_out); }, ST_PARAM4,
     OP_READ_FILE},
    {"read_count_past_int", [] { return readfile_h("0001", "02", 15, INT_MAX, text_out); }, ST_PARAM4,
     OP_READ_FILE},
    {"read_bytes_refusal_rereported", [] { return readfile("0001", "02", -1, 1, bytes_out); }, ST_PARAM3,
     OP_READ_FILE},
};

// A read may span 15 blocks at most. Offset 15 with count 226 ends at byte 240, the first of block
// 15, so it touches 16 blocks; with 225 it would pass. The INT_MAX and INT_MIN rows check that
// doubling a count or adding it to an offset can't wrap round into the accepted range.
TEST_F(FilesTest, FirstFailedTestInArgumentOrderDecidesAndNothingIsSent) { expect_refusals(kRefusals); }

// An answer carrying blocks 1 to 3 of a file whose byte n holds the value n.
std::string blocks_1_to_3(const char* status) {
    // LEN 31 hex is 49: the status byte and three blocks of 16 data bytes. The status is passed as
    // two hex digits.
    std::string text = std::string("6031") + status;
    for (int n = 16; n < 64; ++n) text += hex_of({static_cast<uint8_t>(n)});
    return text;
}

// Builds the expected digits from the same rule, byte n holds n, so a cut that is off by one shows
// up in the first byte. It holds for values up to 255, beyond which the cast wraps.
std::string file_bytes_hex(int first, int count) {
    Bytes bytes;
    for (int n = first; n < first + count; ++n) bytes.push_back(static_cast<uint8_t>(n));
    return hex_of(bytes);
}

TEST_F(FilesTest, ReadCutsTheRequestedRangeOutOfItsBlocks) {
    answer(blocks_1_to_3("01"));
    char out[64];
    // The answer starts at byte 16, so the first four data bytes are skipped and 30 are taken: 14
    // hex to 31 hex. That is 60 digits and a terminator in out.
    EXPECT_EQ(readfile_h("0001", "02", 20, 30, out), 0);
    EXPECT_EQ(std::string(out), file_bytes_hex(20, 30));
    EXPECT_EQ(message(), text::kFileRead);

    answer(blocks_1_to_3("01"));
    unsigned char bytes[31];
    // EE is neither zero nor a value in the requested range, so a byte that was not written stands
    // out.
    std::memset(bytes, 0xEE, sizeof bytes);
    EXPECT_EQ(readfile("0001", "02", 20, 30, bytes), 0);
    EXPECT_EQ(hex_of(Bytes(bytes, bytes + 30)), file_bytes_hex(20, 30));
    // The byte form writes a zero after the data, so callers need room for one byte more than they
    // ask for.
    EXPECT_EQ(bytes[30], 0);
    EXPECT_EQ(error_number(), ST_OK) << "the byte form reports its own success";
}

TEST_F(FilesTest, FailureAnswerFillsTheHexFormOnly) {
    answer(blocks_1_to_3("80"));
    char out[64];
    EXPECT_EQ(readfile_h("0001", "02", 20, 30, out), 1);
    // The data is cut out and stored although the call returns 1, so a filled buffer is no sign of
    // success in the hex form.
    EXPECT_EQ(std::string(out), file_bytes_hex(20, 30));
    EXPECT_EQ(error_number(), 9);
    EXPECT_EQ(message(), text::kFileReadFailed);

    answer(blocks_1_to_3("80"));
    unsigned char bytes[31];
    std::memset(bytes, 0xEE, sizeof bytes);
    EXPECT_EQ(readfile("0001", "02", 20, 30, bytes), 1);
    // The byte form does not convert after a failure, so the caller's old contents stay in place.
    EXPECT_EQ(bytes[0], 0xEE);
    // This is the status byte as the reader sent it; the error number for the same answer above is
    // 9.
    EXPECT_EQ(context().last_status, 0x80);
}

TEST_F(FilesTest, ShortAnswerGivesOnlyItsOwnDataAndZeroBytes) {
    const struct {
        const char* name;
        const char* answer;
        // Four bytes asked for make eight digits and a terminator. The strings are built with a
        // count because a literal would end at its first zero.
        std::string expected;  // the 9 bytes of out
    } cases[] = {
        {"status_only", "600101", std::string(9, '\0')},
        {"one_data_byte", "60020155", std::string("55") + std::string(7, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        char out[9];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(readfile_h("0001", "02", 0, 4, out), 0);
        // The explicit size makes the comparison cover all nine characters; without it, an X left
        // behind the first zero would go unnoticed.
        EXPECT_EQ(std::string(out, sizeof out), c.expected);
    }
}

TEST_F(FilesTest, ByteReadAfterShortAnswerGivesZeroBytesNotOldContents) {
    answer("60020155");
    unsigned char out[5];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(readfile("0001", "02", 0, 4, out), 0);
    // One byte came, three are missing and one is the terminator: 55 and four zeros, with no EE
    // left.
    EXPECT_EQ(hex_of(Bytes(out, out + sizeof out)), "5500000000");
}

TEST_F(FilesTest, EmptyReadsGiveAnEmptyText) {
    const struct {
        const char* name;
        int32_t offset;
    } cases[] = {
        {"at_the_start", 0},
        {"at_a_block_boundary", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer carries 48 data bytes although none were asked for. What comes back must
        // follow the requested count and not the length of the answer.
        answer(blocks_1_to_3("01"));
        // Filled beforehand, so that the empty text below can come only from a terminator written
        // by the call.
        char out[4] = "XXX";
        EXPECT_EQ(readfile_h("0001", "02", c.offset, 0, out), 0);
        EXPECT_STREQ(out, "");
    }
}

TEST_F(FilesTest, StatusByteDecidesResultAndMessage) {
    const struct {
        const char* name;
        // A plain function pointer is enough, since the rows capture nothing and use only buffers
        // at namespace scope.
        int32_t (*call)();
        const char* answer;
        int32_t result;
        int32_t error_number;
        const char* message;
    } cases[] = {
        {"select_ok", [] { return selectadf(); }, "600101", 0, 0, text::kAdfSelected},
        {"select_failed", [] { return verifycard(); }, "600191", 1, 4, text::kAdfFailed},
        {"select_other", [] { return selectadf_x("0001"); }, "600100", 1, 24, text::kCommandFailed},
        {"write_ok", [] { return writefile_h("0001", "02", 0, 2, "AA"); }, "600101", 0, 0, text::kFileWritten},
        {"write_length", [] { return writefile_h("0001", "02", 0, 2, "AA"); }, "600182", 1, 25,
         text::kLengthError},
        {"write_bytes_mac", [] { return writefile_x("0001", "0002", 0, 3, kA1B2C3); }, "600189", 1, 19,
         text::kMacError},
        {"read_no_card", [] { return readfile_x_h("0001", "0002", 0, 1, text_out); }, "600100", 1, 1,
         text::kNoCard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        // The same status can mean different things to different commands: 00 gives error 24 after
        // a select but error 1, no card, after a read. Only 01 gives result 0 in these rows; the
        // others return 1 and leave the detail to the error number and the message.
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(error_number(), c.error_number);
        EXPECT_EQ(message(), c.message);
    }
}

}  // namespace
}  // namespace icrw::testing
