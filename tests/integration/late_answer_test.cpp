// A late answer against the real serial stack and the real simulator: a
// proxy between the library and icrw-sim (delaying_proxy.h) holds the
// answer to one trailer read for 2.3 s, past the read's deadline, and
// keeps every later byte behind it. The library meets it over a
// pseudo-terminal and over tcp://. The trailer read fails; every read after it returns its own
// block, and the trace never shows two consecutive bytes of key B.
#include <chrono>
#include <cstdint>
#include <string>

#include "delaying_proxy.h"
#include "sim_fixture.h"

namespace icrw_it {
namespace {

using Clock = std::chrono::steady_clock;

class LateAnswerTest : public SimTest, public ::testing::WithParamInterface<DelayingProxy::Side> {};

const char kKeyB[] = "B0B1B2B3B4B5";

// Pairs of consecutive key B bytes in a trace file.
int key_b_pairs(const std::string& path) {
    const std::string file = file_text(path);
    static const uint8_t key[] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    int pairs = 0;
    for (std::size_t i = 0; i + 1 < file.size(); ++i)
        for (std::size_t k = 0; k + 1 < sizeof key; ++k)
            if (static_cast<uint8_t>(file[i]) == key[k] && static_cast<uint8_t>(file[i + 1]) == key[k + 1]) ++pairs;
    return pairs;
}

TEST_P(LateAnswerTest, ALateTrailerAnswerIsTakenByNoLaterRequest) {
    const int32_t com = GetParam() == DelayingProxy::Side::pty ? 141 : 142;
    start_sim(com);
    DelayingProxy proxy(sim->pty(), GetParam());
    ASSERT_FALSE(proxy.device().empty());
    ASSERT_EQ(icrw_map_port(port, proxy.device().c_str()), 0);
    open_with_card({1});
    const std::string trailer = kDefaultKey + "FF078069" + kKeyB;
    ASSERT_EQ(writekey_h(0, 1, trailer.c_str()), kResultOk);
    char blocks[3][33] = {};
    for (int b = 0; b < 3; ++b) ASSERT_EQ(readblock_h(0, 4 + b, blocks[b]), kResultOk);

    const std::string trace = dir.file("late.trace");
    ASSERT_EQ(enterdebug(trace.c_str(), 1), kResultOk);
    ASSERT_TRUE(proxy.hold_next(DelayingProxy::Hold::answer));
    char text[33] = {};
    const auto start = Clock::now();
    EXPECT_EQ(readblock_h(0, 7, text), kResultLink) << "the trailer's answer comes after the deadline";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 3; ++b) {
            char again[33] = {};
            EXPECT_EQ(readblock_h(0, 4 + b, again), kResultOk) << "block " << 4 + b;
            EXPECT_STREQ(again, blocks[b]) << "block " << 4 + b << " gets its own answer";
        }
    EXPECT_EQ(close_reader(), kResultOk);
    enterdebug("", 0);
    EXPECT_EQ(key_b_pairs(trace), 0);
    EXPECT_NE(file_text(trace).find("\r\ns:\x60\x01\x3E"), std::string::npos) << "the line was confirmed";
}

INSTANTIATE_TEST_SUITE_P(Lines, LateAnswerTest,
                         ::testing::Values(DelayingProxy::Side::pty, DelayingProxy::Side::tcp),
                         [](const auto& info) { return info.param == DelayingProxy::Side::pty ? "pty" : "tcp"; });

}  // namespace
}  // namespace icrw_it
