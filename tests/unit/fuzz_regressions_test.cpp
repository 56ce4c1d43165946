// Inputs the fuzzers (fuzz/) found to break the library, kept as tests so
// that the fault stays fixed. Each case names what went wrong; the suite
// runs under AddressSanitizer and UndefinedBehaviorSanitizer as well (the
// asan preset), which is where most of these faults show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixture.h"

namespace icrw::testing {
namespace {

using FuzzRegressionTest = AttachedPortTest;

// An answer with LEN 0 (60 00 60 03) is complete and its BCC is right, yet
// its response text, "600060", is too short to hold any data characters:
// the copy out of such an answer passed a null pointer to memcpy (found by
// receive_fuzz for the fixed-size copies, by exports_fuzz for the
// variable-size ones).
TEST_F(FuzzRegressionTest, AnswerWithoutRoomForDataCopiesNothing) {
    answer("6000");
    char block[33];
    std::memset(block, 'Z', sizeof block);
    EXPECT_EQ(readblock_h(0, 4, block), 1);
    EXPECT_EQ(std::string(block, sizeof block), std::string(sizeof block, '\0'));

    answer("6000");
    char response[505];
    std::memset(response, 'Z', sizeof response);
    EXPECT_EQ(sam_reset_h(response), 1);
    EXPECT_STREQ(response, "");
    EXPECT_EQ(response[1], 'Z');
}

// The line's confirmation reads past many frames; a frame whose end byte
// never came at LEN + 3 went on being stored past the receive buffer's end
// (found by trace_redaction_fuzz over a long damaged stream). It now ends
// at LEN + 3 and scanning goes on from the next start byte.
TEST_F(FuzzRegressionTest, ConfirmationStoresNoFramePastItsEndByte) {
    silence();
    ASSERT_EQ(exchange("600136"), -1);
    answer_raw("600701" + std::string(2 * 1200, '1') + hex_of(frame_of("600701" "494352570100")));
    answer("600101");
    EXPECT_EQ(exchange("600136"), 0);
    EXPECT_EQ(script->written.size(), 3u);
}

}  // namespace
}  // namespace icrw::testing
