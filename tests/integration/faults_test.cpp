// The simulator's fault options, each met once by the library's retry and
// time-out rules over the real serial stack. The frame log shows what went
// over the line.
#include "sim_fixture.h"

namespace icrw_it {
namespace {

constexpr int32_t kErrorCommandFailed = 24;  // fallback row of the card groups
constexpr int32_t kErrorClock = 23;
constexpr int32_t kStatusReadTimeout = 10021;

using Faults = SimTest;

TEST_F(Faults, NoiseBeforeEveryAnswerIsSkipped) {
    start_sim(21, {"--noise", "40"});
    open_with_card({1});
    char text[40] = {};
    ASSERT_EQ(readblock_h(0, 4, text), kResultOk);
    EXPECT_EQ(std::string(text).substr(0, 16), "0001000300020302") << "the file table of application 0001";
    EXPECT_EQ(close_reader(), kResultOk);
}

// The first four answers are E0: open_reader's clock set goes out five
// times within its first probe attempt and succeeds.
TEST_F(Faults, FourResendRequestsThenSuccess) {
    const std::string log = dir.file("frames.log");
    start_sim(22, {"--e0", "4", "--log", log});
    ASSERT_EQ(open(), kResultOk);
    EXPECT_EQ(close_reader(), kResultOk);
    const std::string frames = file_text(log);
    EXPECT_EQ(count_of(frames, "rx 60 08 35"), 5u) << frames;
    EXPECT_EQ(count_of(frames, "injected resend request"), 4u) << frames;
}

// Five answers with a wrong BCC after a clean open: the request and four
// repeat requests, then the NAK limit (10023), a plain failure (result 1)
// under the open-card group.
TEST_F(Faults, FiveBadBccReachTheNakLimit) {
    const std::string log = dir.file("frames.log");
    start_sim(23, {"--fault-after", "1", "--bad-bcc", "5", "--log", log});
    ASSERT_EQ(open(), kResultOk);
    char serial[16] = {};
    EXPECT_EQ(opencard_h(serial), kResultFailed);
    EXPECT_EQ(error_number(), kErrorCommandFailed);
    const std::string frames = file_text(log);
    EXPECT_EQ(count_of(frames, "| repeat request"), 4u) << frames;
    EXPECT_EQ(count_of(frames, "injected bad BCC"), 5u) << frames;
    EXPECT_EQ(opencard_h(serial), kResultOk) << "the faults are spent";
    EXPECT_EQ(close_reader(), kResultOk);
}

// The reader stays silent for the one request after the open: a read
// time-out of the library's 2 s, then the reader answers again.
TEST_F(Faults, SilentReaderTimesOut) {
    start_sim(24, {"--fault-after", "1", "--ignore", "1"});
    ASSERT_EQ(open(), kResultOk);
    char serial[16] = {};
    EXPECT_EQ(opencard_h(serial), kResultLink);
    EXPECT_EQ(error_number(), kStatusReadTimeout);
    EXPECT_EQ(opencard_h(serial), kResultOk);
    EXPECT_EQ(close_reader(), kResultOk);
}

TEST_F(Faults, FailedClockSettingLeavesThePortOpen) {
    start_sim(25, {"--clock-fail"});
    EXPECT_EQ(open(), kResultFailed);
    EXPECT_EQ(error_number(), kErrorClock);
    unsigned char info[8] = {};
    EXPECT_EQ(getreaderinfo(info), kResultOk);
    EXPECT_EQ(close_reader(), kResultOk);
}

}  // namespace
}  // namespace icrw_it
