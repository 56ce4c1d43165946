// SW1 SW2 explained, as the APDU console shows them.
#include <gtest/gtest.h>

#include "protocol/status_words.h"

namespace icrw::protocol {
namespace {

TEST(StatusWordsTest, ExactWordsFamiliesAndUnknownWords) {
    // In three rows SW2 carries a number that the text must show in decimal: 0x10 after 0x61 gives
    // 16 bytes, 0x08 after 0x6C gives 8, and the low digit of 0xC2 after 0x63 gives 2 tries.
    const struct {
        uint8_t sw1, sw2;
        const char* expected;
    } cases[] = {
        {0x90, 0x00, "success"},
        {0x6A, 0x82, "file or application not found"},
        {0x94, 0x01, "insufficient balance"},
        {0x69, 0x85, "conditions of use not satisfied (e.g. no application selected)"},
        {0x61, 0x10, "success: 16 more bytes to fetch with GET RESPONSE"},
        {0x6C, 0x08, "wrong length (Le): the card has 8 bytes"},
        {0x63, 0xC2, "verification failed: 2 tries left"},
        {0x6A, 0x99, "wrong parameters"},       // a family without its exact word
        {0x12, 0x34, "status word not known"},
    };
    // EXPECT_STREQ reads up to a terminating zero, so the meaning must be zero-terminated as well
    // as equal.
    for (const auto& c : cases) EXPECT_STREQ(status_word_meaning(c.sw1, c.sw2).data(), c.expected);
}

TEST(StatusWordsTest, OnlySuccessAndMoreDataLetAScriptGoOn) {
    EXPECT_TRUE(status_word_success(0x90, 0x00));
    EXPECT_TRUE(status_word_success(0x61, 0x08));
    // 0x90 with a nonzero SW2 must fail, so SW1 alone does not decide. The first pair fixes the
    // element type as two ints, hence the casts.
    for (const auto& [sw1, sw2] : {std::pair{0x90, 0x01}, {0x62, 0x83}, {0x63, 0xC2}, {0x69, 0x85}, {0x6A, 0x82}})
        EXPECT_FALSE(status_word_success(static_cast<uint8_t>(sw1), static_cast<uint8_t>(sw2))) << sw1 << " " << sw2;
}

}  // namespace
}  // namespace icrw::protocol
