// The English extensions: the explanation of the calling thread's last
// status (found by its error number and message together) and of an error
// number alone, written as plain ASCII into the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/context.h"
#include "core/messages.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"

namespace icrw::testing {
namespace {

using ExplanationsTest = LibraryTest;

// Plants the pair that the error query and the explanation work from, so a test can reach any
// combination without an exchange.
void set_last_status(int32_t operation, int32_t status) {
    context().operation_code = operation;
    context().last_status = status;
}

// The buffer is filled with x first, so the text and its terminator must really come from the
// call. The check ties the return value to the text: either exactly -1 for no explanation, or the
// length without the terminator.
std::string last_explanation() {
    char text[ICRW_EXPLANATION_SIZE];
    std::memset(text, 'x', sizeof text);
    const int32_t n = icrw_last_explanation(text, sizeof text);
    EXPECT_EQ(n, n < 0 ? -1 : static_cast<int32_t>(std::strlen(text)));
    return text;
}

// Accepts the range from space to tilde, so line breaks and tabs fail as well. An empty string
// passes, which is why callers check for emptiness separately.
bool plain_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The statuses the library sets itself, listed by name because the sweep below only covers the
// numbers from -1 to 255.
constexpr int32_t kLibraryStatuses[] = {ST_ALREADY_OPEN, ST_OK,           ST_PARAM1,        ST_PARAM2,
                                        ST_PARAM3,       ST_PARAM4,       ST_PARAM5,        ST_PORT_OPEN,
                                        ST_PORT_CLOSE,   ST_READ_TIMEOUT, ST_WRITE_TIMEOUT, ST_NAK_LIMIT,
                                        ST_RESEND_LIMIT, ST_TRACE_OPEN,   ST_NO_SESSION};

// Every status under every operation that has messages: the message the
// query gives is explained, and so is its error number.
TEST_F(ExplanationsTest, EveryMessageAndEveryNumberTheQueryGivesIsExplainedInAscii) {
    for (int32_t op = 0; op < 37; ++op) {
        // Operations without a message group are left out here; the last test of the file covers
        // what happens to them.
        if (message_group(op) == nullptr) continue;
        std::vector<int32_t> statuses(std::begin(kLibraryStatuses), std::end(kLibraryStatuses));
        // Covers each value a reader status byte can have, and -1. A value that is also in the
        // named list is merely tested twice.
        for (int32_t s = -1; s <= 255; ++s) statuses.push_back(s);
        for (int32_t status : statuses) {
            SCOPED_TRACE("operation " + std::to_string(op) + ", status " + std::to_string(status));
            set_last_status(op, status);
            char message[64];
            // The query and the explanation must agree on the same planted pair, so this also
            // relies on getwyicerror leaving the context unchanged. Its returned number is then
            // looked up alone.
            const int32_t number = getwyicerror(message);
            const std::string english = last_explanation();
            EXPECT_FALSE(english.empty());
            EXPECT_TRUE(plain_ascii(english)) << english;
            char alone[ICRW_EXPLANATION_SIZE];
            EXPECT_GT(icrw_error_explanation(number, alone, sizeof alone), 0) << number;
            EXPECT_TRUE(plain_ascii(alone)) << alone;
        }
    }
}

// The expected texts depend on operation and status together: OP_OPEN_CARD, for instance, appears
// with two statuses and two different explanations.
TEST_F(ExplanationsTest, TheMessageChoosesAmongTheExplanationsOfOneNumber) {
    const struct {
        int32_t operation;
        int32_t status;
        const char* english;
    } cases[] = {
        {OP_OPEN_CARD, ICRW_READER_NO_CARD, "no card in the field"},
        {OP_PRO_COMMAND, ICRW_READER_COMMAND_ERROR, "the reader refused the APDU"},
        {OP_OPEN_CARD, ICRW_READER_GPB_INVALID, "wrong general purpose byte"},
        {OP_READ_FILE, ICRW_READER_DIRECTORY_INVALID, "the application directory is damaged"},
        {OP_READ_BLOCK, ICRW_READER_AUTH_FAILED, "the card refused the key"},
        // A port message, whatever its port number.
        {OP_READ_BLOCK, ST_READ_TIMEOUT, "no answer from the reader in time"},
        {OP_OPEN_READER, ST_PORT_OPEN, "the port cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        set_last_status(c.operation, c.status);
        // Port messages carry the port number, so the lookup must not depend on one fixed number.
        // 256 is the largest that can be mapped and has three digits.
        context().port_number = 256;
        EXPECT_EQ(last_explanation(), c.english);
    }
}

// Without a message to choose by, a number gets one general text or none. None means -1 and an
// empty string, for negative and unknown numbers alike.
TEST_F(ExplanationsTest, AnErrorNumberAloneHasItsOwnOrItsOnlyMessagesExplanation) {
    const struct {
        int32_t number;
        const char* english;  // empty: none
    } cases[] = {
        {ICRW_E_AUTHENTICATION, "the card refused the key"},
        {ICRW_E_ARGUMENT2, "argument 2 refused"},
        {ICRW_E_FAILED, "the command failed (for a card command: no card in the field)"},
        {ICRW_E_SUCCESS, "done"},
        {11, ""},
        {-1, ""},
        {ICRW_S_NAK_LIMIT, ""},  // reported as the command's failure, never as itself
        {99999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        char text[ICRW_EXPLANATION_SIZE];
        std::memset(text, 'x', sizeof text);
        // Turns the empty string in the table into the expected -1; otherwise the full length is
        // expected, such as 4 for "done".
        const int32_t length = *c.english != '\0' ? static_cast<int32_t>(std::strlen(c.english)) : -1;
        EXPECT_EQ(icrw_error_explanation(c.number, text, sizeof text), length);
        EXPECT_STREQ(text, c.english);
    }
}

// The full text "the card refused the key" has 24 characters, and 24 is returned whatever the
// buffer holds. A caller can thus ask for the length first, or notice a cut by comparing it with
// the size.
TEST_F(ExplanationsTest, ASmallBufferGetsTheCutTextAndANullOneTheLengthAlone) {
    set_last_status(OP_READ_BLOCK, ICRW_READER_AUTH_FAILED);
    char small[5];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(icrw_last_explanation(small, sizeof small), 24);
    // Five bytes leave room for four characters and the terminator, so the text is cut right after
    // the space.
    EXPECT_STREQ(small, "the ");
    char one[1] = {'x'};
    EXPECT_EQ(icrw_error_explanation(ICRW_E_AUTHENTICATION, one, 1), 24);
    EXPECT_EQ(one[0], '\0');
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(icrw_error_explanation(ICRW_E_AUTHENTICATION, untouched, 0), 24);
    // A negative size is treated like 0: nothing is written, not even a terminator, and the length
    // still comes back.
    EXPECT_EQ(icrw_error_explanation(ICRW_E_AUTHENTICATION, untouched, -5), 24);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(icrw_last_explanation(nullptr, 100), 24);
    EXPECT_EQ(icrw_error_explanation(ICRW_E_AUTHENTICATION, nullptr, 100), 24);
}

// Asking for explanations must not count as a call of its own, or a program would lose the failure
// it is trying to report. Both functions are tried, one of them with a different error number and
// one with a null buffer.
TEST_F(ExplanationsTest, TheLastStatusIsLeftAlone) {
    leave_an_earlier_failure();
    char text[ICRW_EXPLANATION_SIZE];
    EXPECT_EQ(icrw_last_explanation(text, sizeof text), 31);
    EXPECT_STREQ(text, "the card refused the block read");
    icrw_error_explanation(ICRW_E_ARGUMENT1, text, sizeof text);
    icrw_last_explanation(nullptr, 0);
    expect_earlier_failure_kept();
    EXPECT_EQ(context().operation_code, OP_READ_BLOCK);
}

// A status the query has no message for (an operation without a group)
// has no explanation either, and the buffer gets an empty text.
TEST_F(ExplanationsTest, AStatusWithoutAMessageHasNone) {
    // Operation 12 has no message group, so even a successful reader status finds no message to
    // explain.
    set_last_status(12, ICRW_READER_OK);
    // The old content must be replaced by an empty string, so a caller who ignores the -1 does not
    // show a text from an earlier call.
    char text[ICRW_EXPLANATION_SIZE] = "stale";
    EXPECT_EQ(icrw_last_explanation(text, sizeof text), -1);
    EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace icrw::testing
