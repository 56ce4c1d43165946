// The session's decoded frames, numbered across jobs and bounded.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ui/trace_log.h"

namespace icrw::ui {
namespace {

// One exchange as the library traces it: a close-card request and its answer.
std::vector<uint8_t> one_exchange() {
    // The fourth byte of each frame is the XOR of the three before it: 60 ^ 01 ^ 38 = 59, and 60 ^
    // 01 ^ 01 = 60. A zero byte would end the literal early; these frames have none.
    const std::string bytes = "\r\ns:" "\x60\x01\x38\x59\x03" "\r\nr:" "\x60\x01\x01\x60\x03";
    return {bytes.begin(), bytes.end()};
}

TEST(TraceLogTest, LinesAreNumberedAcrossJobsAndReadAsTheDecoderPrintsThem) {
    TraceLog log;
    log.append_trace("first", icrw::tool::trace_decode(one_exchange()));
    log.append_trace("second", icrw::tool::trace_decode(one_exchange()));
    const std::vector<TraceLine> all = log.after(0, 100);
    ASSERT_EQ(all.size(), 4u);
    // Each exchange gives two lines, so index 2 is the second job's request, and its number goes
    // on from the first job's.
    EXPECT_EQ(all[2].number, 3u);
    EXPECT_EQ(all[2].job, "second");
    EXPECT_EQ(all[2].direction, "request");
    EXPECT_EQ(all[2].text, icrw::tool::trace_format_record(3, icrw::tool::trace_decode(one_exchange()).records[0]));
    EXPECT_EQ(log.after(3, 100).size(), 1u);
    EXPECT_EQ(log.after(0, 2).size(), 2u);
}

// A read of `block` answered with key B bytes A1..A6 in the data.
std::vector<uint8_t> block_read(uint8_t block) {
    std::vector<uint8_t> request{0x60, 0x03, 0x32, 0x00, block};
    // Length 0x11 is 17: the status byte 01 and a block of 16, made of six zeros for key A, the
    // four bytes FF 07 80 69, and key B.
    std::vector<uint8_t> answer{0x60, 0x11, 0x01, 0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69,
                                0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    auto finish = [](std::vector<uint8_t>& frame) {
        // The check byte is the XOR of every byte so far, so it has to be added before the closing
        // 0x03.
        uint8_t bcc = 0;
        for (uint8_t b : frame) bcc ^= b;
        frame.push_back(bcc);
        frame.push_back(0x03);
    };
    finish(request);
    finish(answer);
    std::vector<uint8_t> bytes{'\r', '\n', 's', ':'};
    bytes.insert(bytes.end(), request.begin(), request.end());
    bytes.insert(bytes.end(), {'\r', '\n', 'r', ':'});
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    return bytes;
}

TEST(TraceLogTest, KeysReadFromATrailerNeverReachTheLines) {
    TraceLog log;
    // Block 7 is the last of its sector and so a trailer; block 4 is plain data. Both answers hold
    // the same bytes, so only the block number in the request can make the difference.
    log.append_trace("trailer", icrw::tool::trace_decode(block_read(7)));
    log.append_trace("data block", icrw::tool::trace_decode(block_read(4)));
    const std::vector<TraceLine> lines = log.after(0, 10);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].text.find("A1"), std::string::npos) << "[" << lines[1].text << "]";
    EXPECT_NE(lines[1].text.find("FF 07 80 69"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[1].text.find("key-a=redacted"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[1].text.find("key-b=redacted"), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[1].text.find("bcc not checked: redacted"), std::string::npos) << lines[1].text;
    // Data blocks are data: shown as read.
    EXPECT_NE(lines[3].text.find("A1 A2"), std::string::npos) << lines[3].text;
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
        // The pause lets after() begin its wait first: it compares with the wake count it found on
        // entry, so an earlier wake_all would not end it.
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
