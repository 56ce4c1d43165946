// The speed probe against icrw-sim at each of the four line speeds: the
// first open_reader of the process finds the reader, whatever speed it is
// at. CTest runs every case in a process of its own, so each one is the
// first call of a freshly loaded library (remembered speed 115200).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

class FirstOpen : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirstOpen, FindsTheReaderAtItsSpeed) {
    const int baud = GetParam();
    start_sim(31, {"--baud", std::to_string(baud)});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(open(), kResultOk) << "reader at " << baud << " bps, error number " << error_number();
    // One silent attempt is about 2 s: 115200 answers at once, 9600 on the
    // second attempt, 19200 on the third and 38400 on the fourth.
    const int silent_attempts = baud == 115200 ? 0 : baud == 9600 ? 1 : baud == 19200 ? 2 : 3;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(silent_attempts * 1990));
    unsigned char info[8] = {};
    EXPECT_EQ(getreaderinfo(info), kResultOk) << "the port stays at the speed that answered";
    EXPECT_EQ(close_reader(), kResultOk);
}

INSTANTIATE_TEST_SUITE_P(EachLineSpeed, FirstOpen, ::testing::Values(9600, 19200, 38400, 115200),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "at_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace icrw_it
