// The numbers of the public header against what the library does: every
// error number getwyicerror can give has a name there and every name is
// one it gives, and the fixed buffer sizes are what the functions write
// at their largest (a buffer of exactly that size, guarded past its end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/messages.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "protocol/access.h"

namespace icrw::testing {
namespace {

// Written out here, not taken from the library, so that a number the
// library starts to give without a name (or a name it no longer gives)
// shows up.
const std::set<int32_t> kNamedErrorNumbers = {
    ICRW_E_SUCCESS,       ICRW_E_FAILED,        ICRW_E_SELECT_ADF,    ICRW_E_OPEN_CARD,
    ICRW_E_CLOSE_CARD,    ICRW_E_WRITE_FILE,    ICRW_E_WRITE_KEY,     ICRW_E_READ_FILE,
    ICRW_E_LOAD_KEY,      ICRW_E_READ_BLOCK,    ICRW_E_WRITE_BLOCK,   ICRW_E_READ_CARD,
    ICRW_E_OPERATION,     ICRW_E_SEVERAL_CARDS, ICRW_E_DIRECTORY,     ICRW_E_MAC,
    ICRW_E_GPB,           ICRW_E_AUTHENTICATION, ICRW_E_ALREADY_OPEN, ICRW_E_CLOCK,
    ICRW_E_COMMAND,       ICRW_E_LENGTH,        ICRW_E_PURSE_SHORT,   ICRW_E_PURSE_FORMAT,
    ICRW_E_PURSE,         ICRW_E_COMMAND_OK,    ICRW_E_ARGUMENT1,     ICRW_E_ARGUMENT2,
    ICRW_E_ARGUMENT3,     ICRW_E_ARGUMENT4,     ICRW_E_ARGUMENT5,     ICRW_E_PORT_OPEN,
    ICRW_E_PORT_CLOSE,    ICRW_E_READ_TIMEOUT,  ICRW_E_WRITE_TIMEOUT, ICRW_E_NO_SESSION,
    ICRW_E_WAIT_TIMEOUT,  ICRW_E_WAIT_CANCELLED, ICRW_E_LINK_LOST,
};

// The library's own statuses, as its code raises them.
const int32_t kLibraryStatuses[] = {ST_ALREADY_OPEN, ST_OK,           ST_PARAM1,        ST_PARAM2,
                                    ST_PARAM3,       ST_PARAM4,       ST_PARAM5,        ST_PORT_OPEN,
                                    ST_PORT_CLOSE,   ST_READ_TIMEOUT, ST_WRITE_TIMEOUT, ST_NAK_LIMIT,
                                    ST_RESEND_LIMIT, ST_TRACE_OPEN,   ST_NO_SESSION,    ST_WAIT_TIMEOUT,
                                    ST_WAIT_CANCELLED, ST_LINK_LOST};

constexpr int32_t kOperationCodes = 37;

using PublicFactsTest = LibraryTest;

// The error number getwyicerror gives for a status under an operation.
int32_t error_number_of(int32_t operation, int32_t status) {
    context().operation_code = operation;
    context().last_status = status;
    char message[64] = {};
    return getwyicerror(message);
}

TEST_F(PublicFactsTest, EveryErrorNumberTheLibraryGivesIsNamedAndEveryNameIsGiven) {
    std::set<int32_t> given;
    for (int32_t op = 0; op < kOperationCodes; ++op) {
        if (message_group(op) == nullptr) continue;
        for (int32_t status = -1; status <= 255; ++status) given.insert(error_number_of(op, status));
        for (int32_t status : kLibraryStatuses) given.insert(error_number_of(op, status));
    }
    for (int32_t n : given) EXPECT_TRUE(kNamedErrorNumbers.count(n)) << n << " has no name in icrw_ext.h";
    for (int32_t n : kNamedErrorNumbers) EXPECT_TRUE(given.count(n)) << n << " is named but never given";
}

TEST_F(PublicFactsTest, StatusesWithoutANumberOfTheirOwnAreReportedAsTheCommandsFailure) {
    for (int32_t status : {ICRW_S_NAK_LIMIT, ICRW_S_RESEND_LIMIT, ICRW_S_TRACE_OPEN}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(error_number_of(OP_READ_BLOCK, status), ICRW_E_COMMAND);
    }
    EXPECT_EQ(error_number_of(OP_READ_BLOCK, ICRW_READER_AUTH_FAILED), ICRW_E_AUTHENTICATION);
    EXPECT_EQ(error_number_of(OP_OPEN_CARD, ICRW_READER_NO_CARD), ICRW_E_FAILED);
}

TEST_F(PublicFactsTest, LayoutFileAndPortLimitsAreTheOnesTheExportsCheck) {
    attach();
    // The last block and sector are accepted, the next ones refused.
    answer("600101");
    char out[ICRW_SIZE_READBLOCK_H_OUT];
    readblock_h(0, ICRW_BLOCKS - 1, out);
    EXPECT_EQ(script->written.size(), 1u) << "the last block reaches the reader";
    EXPECT_EQ(readblock_h(0, ICRW_BLOCKS, out), 1);
    EXPECT_EQ(context().last_status, ICRW_E_ARGUMENT2);
    EXPECT_EQ(loadkey_h(0, ICRW_KEY_NUMBER_MAX + 1, "FFFFFFFFFFFF"), 1);
    EXPECT_EQ(context().last_status, ICRW_E_ARGUMENT2);
    EXPECT_EQ(script->written.size(), 1u);
    // The file commands' limits: the largest offset, read and write pass,
    // one more is refused before anything is sent.
    char file_text[2 * ICRW_READFILE_COUNT_MAX + 2];
    const std::string write_text(2 * (ICRW_WRITEFILE_COUNT_MAX + 1), 'A');
    const struct {
        const char* name;
        std::function<int32_t(int32_t extra)> call;
    } limits[] = {
        {"offset", [&](int32_t x) { return readfile_h("0001", "01", ICRW_FILE_OFFSET_MAX + x, 1, file_text); }},
        {"read span", [&](int32_t x) { return readfile_h("0001", "01", 0, ICRW_READFILE_COUNT_MAX + x, file_text); }},
        {"write count", [&](int32_t x) {
             return writefile_h("0001", "01", 0, 2 * (ICRW_WRITEFILE_COUNT_MAX + x), write_text.c_str());
         }},
        // Without a count the beep waits nothing; the count's own limit is refused below.
        {"beep duration", [](int32_t x) { return beep_command(0, ICRW_BEEP_DURATION_MAX + x); }},
        {"beep duration's least", [](int32_t x) { return beep_command(0, ICRW_BEEP_DURATION_MIN - x); }},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.name);
        script->written.clear();
        answer("600101");
        limit.call(0);
        EXPECT_EQ(script->written.size(), 1u) << "the limit itself is sent";
        EXPECT_EQ(limit.call(1), 1);
        EXPECT_EQ(script->written.size(), 1u) << "one more is refused";
    }
    EXPECT_EQ(beep_command(ICRW_BEEP_COUNT_MAX + 1, ICRW_BEEP_DURATION_MIN), 1);
    EXPECT_EQ(script->written.size(), 1u);
    EXPECT_EQ(icrw_map_port(ICRW_PORT_MAX, "/dev/null"), 0);
    EXPECT_EQ(icrw_map_port(ICRW_PORT_MAX + 1, "/dev/null"), 1);
    EXPECT_EQ(icrw_map_port(ICRW_PORT_MAX, ""), 0);
}

// Key B is data, not a key, under the trailer conditions 000, 001 (as
// delivered: FF 07 80) and 010; the export says so from the trailer bytes,
// whatever the data blocks' conditions, and refuses access bits whose
// inverted copies disagree.
TEST_F(PublicFactsTest, KeyBIsReadableUnderTheFirstThreeTrailerConditions) {
    const int32_t expected[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    for (uint8_t c = 0; c < 8; ++c) {
        SCOPED_TRACE(static_cast<int>(c));
        uint8_t trailer[ICRW_BLOCK_SIZE] = {};
        const protocol::AccessBytes access = protocol::access_encode({6, 3, 0, c});
        std::memcpy(trailer + ICRW_TRAILER_ACCESS_OFFSET, access.data(), access.size());
        EXPECT_EQ(icrw_key_b_readable(trailer), expected[c]);
        EXPECT_EQ((ICRW_KEY_B_READABLE_CONDITIONS >> c) & 1, expected[c]);
    }
    uint8_t delivered[ICRW_BLOCK_SIZE] = {};
    delivered[ICRW_TRAILER_ACCESS_OFFSET] = 0xFF;
    delivered[ICRW_TRAILER_ACCESS_OFFSET + 1] = 0x07;
    delivered[ICRW_TRAILER_ACCESS_OFFSET + 2] = 0x80;
    EXPECT_EQ(icrw_key_b_readable(delivered), 1);
    delivered[ICRW_TRAILER_ACCESS_OFFSET + 1] = 0x87;  // C1 of block 3 without its inverse
    EXPECT_EQ(icrw_key_b_readable(delivered), -1);
    EXPECT_EQ(icrw_key_b_readable(nullptr), -1);
}

// A buffer of exactly `size` bytes on the heap (AddressSanitizer guards
// its end), filled with a mark so that what was written shows.
struct Buffer {
    explicit Buffer(std::size_t size) : bytes(size, 0x55) {}
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
    unsigned char* data() { return bytes.data(); }
    std::vector<unsigned char> bytes;
};

TEST_F(PublicFactsTest, FixedBufferSizesAreWhatTheFunctionsWriteAtTheirLargest) {
    const std::string block_answer = "601101" + std::string(32, 'A');
    // The longest answer a frame of 256 bytes carries: 251 data bytes,
    // which leave the pass-through's buffers room to spare.
    const std::string longest_answer = "60FC01" + std::string(2 * 251, 'B');
    const struct {
        const char* name;
        std::size_t size;
        std::string answer;  // empty: no exchange
        int fill;            // 2: a text up to the last byte, 1: bytes up to it, 0: within it
        std::function<int32_t(Buffer&)> call;
    } cases[] = {
        {"readblock_h", ICRW_SIZE_READBLOCK_H_OUT, block_answer, 2,
         [](Buffer& b) { return readblock_h(0, 4, b.text()); }},
        {"readblock", ICRW_SIZE_READBLOCK_OUT, block_answer, 1,
         [](Buffer& b) { return readblock(0, 4, b.data()); }},
        {"opencard_h", ICRW_SIZE_OPENCARD_H_OUT, "6006011122334455", 2,
         [](Buffer& b) { return opencard_h(b.text()); }},
        {"opencard", ICRW_SIZE_OPENCARD_OUT, "6006011122334455", 1,
         [](Buffer& b) { return opencard(b.data()); }},
        {"getreaderinfo", ICRW_SIZE_GETREADERINFO_OUT, "600901A1A2A3A4A5A6A7A8", 1,
         [](Buffer& b) { return getreaderinfo(b.data()); }},
        {"decrement", ICRW_SIZE_DECREMENT_OUT, "60050111223344", 2,
         [](Buffer& b) { return decrement("0001", "02", 1, b.text()); }},
        {"pro_command_h", ICRW_SIZE_PRO_COMMAND_H_OUT, longest_answer, 0,
         [](Buffer& b) { return pro_command_h("00A40000", b.text()); }},
        {"sam_command", ICRW_SIZE_SAM_COMMAND_OUT, longest_answer, 0,
         [](Buffer& b) {
             const unsigned char apdu[] = {0x80, 0xA4, 0x01, 0x01, 0x00};  // ends at its zero byte
             return sam_command(apdu, b.data());
         }},
        {"get_time", ICRW_SIZE_GET_TIME_OUT, "", 2, [](Buffer& b) { return get_time(b.text()); }},
        {"ulongtohex", ICRW_SIZE_ULONGTOHEX_OUT, "", 2,
         [](Buffer& b) { return ulongtohex(0xFFFFFFFFu, b.text()); }},
        {"uinttohex", ICRW_SIZE_UINTTOHEX_OUT, "", 2, [](Buffer& b) { return uinttohex(0xFFFF, b.text()); }},
        // The longest message: the clock setting's refusal, 20 bytes of GBK.
        {"getwyicerror", ICRW_SIZE_GETWYICERROR_MESSAGE, "", 2,
         [](Buffer& b) {
             context().operation_code = OP_OPEN_READER;
             context().last_status = ICRW_READER_MAC_ERROR;
             return getwyicerror(b.text()) == ICRW_E_CLOCK ? 0 : 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        attach();
        if (!c.answer.empty()) answer(c.answer);
        Buffer buffer(c.size);
        c.call(buffer);
        if (c.fill == 0) {
            EXPECT_NE(std::find(buffer.bytes.begin(), buffer.bytes.end(), 0), buffer.bytes.end());
            continue;
        }
        EXPECT_EQ(buffer.bytes.back(), 0) << "the output fills the buffer up to its last byte, a zero";
        if (c.fill == 2) {
            EXPECT_EQ(std::strlen(buffer.text()), c.size - 1);
        }
    }
}

}  // namespace
}  // namespace icrw::testing
