// The session's decoded frames, numbered across jobs and bounded.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "trace_log.h"

namespace icrw::ui {
namespace {

// One exchange as the library traces it: a close-card request and its answer.
std::vector<uint8_t> one_exchange() {
    const std::string bytes = std::string("\r\ns:") + "\x60\x01\x38\x59\x03" + "\r\nr:" + "\x60\x01\x01\x60\x03";
    return {bytes.begin(), bytes.end()};
}

TEST(TraceLogTest, LinesAreNumberedAcrossJobsAndReadAsTheDecoderPrintsThem) {
    TraceLog log;
    log.append_trace("first", icrw::tool::trace_decode(one_exchange()));
    log.append_trace("second", icrw::tool::trace_decode(one_exchange()));
    const std::vector<TraceLine> all = log.after(0, 100);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].number, 3u);
    EXPECT_EQ(all[2].job, "second");
    EXPECT_EQ(all[2].direction, "request");
    EXPECT_EQ(all[2].text, icrw::tool::trace_format_record(3, icrw::tool::trace_decode(one_exchange()).records[0]));
    EXPECT_EQ(log.after(3, 100).size(), 1u);
    EXPECT_EQ(log.after(0, 2).size(), 2u);
}

TEST(TraceLogTest, OnlyTheLatestLinesAreKept) {
    TraceLog log;
    for (std::size_t i = 0; i < TraceLog::kCapacity / 2 + 1; ++i)
        log.append_trace("job", icrw::tool::trace_decode(one_exchange()));
    const std::vector<TraceLine> kept = log.after(0, 2 * TraceLog::kCapacity);
    ASSERT_EQ(kept.size(), TraceLog::kCapacity);
    EXPECT_EQ(kept.front().number, 3u);
}

TEST(TraceLogTest, AWaiterWakesForNewLinesAndOnStop) {
    TraceLog log;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.append_trace("late", icrw::tool::trace_decode(one_exchange()));
    });
    // A generous bound that only a missed wake-up would reach.
    EXPECT_EQ(log.after(0, 10, std::chrono::seconds(30)).size(), 2u);
    writer.join();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.wake_all();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(log.after(2, 10, std::chrono::seconds(30)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    stopper.join();
}

}  // namespace
}  // namespace icrw::ui
