// Reader utilities: getreaderinfo's copy of the six information bytes,
// beep_command's request, refusals and wait after the exchange, and
// SelectCardType touching nothing. What getreaderinfo makes of a failed
// exchange and a null output is tested with the command road.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"

namespace icrw::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using UtilitiesTest = AttachedPortTest;

// ---- getreaderinfo -----------------------------------------------------

TEST_F(UtilitiesTest, ReaderInfoCopiesSixDataBytes) {
    // Answers are command text without the closing check bytes. In 600701010203040506 the length
    // 07 counts the status 01 and six data bytes. The seventh expected byte is the zero that
    // getreaderinfo writes after the six.
    const struct {
        const char* name;
        const char* answer;
        unsigned char expected[7];
        int32_t result;
        const char* message;
    } cases[] = {
        {"six_bytes", "600701010203040506", {1, 2, 3, 4, 5, 6, 0}, 0, text::kDebited},
        {"more_than_six_gives_first_six", "600901A1A2A3A4A5A6A7A8", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0}, 0,
         text::kDebited},
        {"failure_status_still_writes", "600780111213141516", {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0}, 1,
         text::kDebitFailed},
        // Fewer than six: the bytes that came, then zero bytes, never the BCC.
        {"three_bytes_then_zeros", "600401AABBCC", {0xAA, 0xBB, 0xCC, 0, 0, 0, 0}, 0, text::kDebited},
        {"status_only_gives_zeros", "600100", {0, 0, 0, 0, 0, 0, 0}, 1, text::kNoCard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer(c.answer);
        unsigned char out[8];
        // The 0x55 fill makes the zeros in the short-answer rows count as written bytes, and lets
        // the check on out[7] notice a write one byte too far.
        std::memset(out, 0x55, sizeof out);
        EXPECT_EQ(getreaderinfo(out), c.result);
        ASSERT_EQ(script->written.size(), 1u);
        // The request is length 01 and command 3E. 5F is the XOR of 60, 01 and 3E, and 03 closes
        // the frame.
        EXPECT_EQ(written_hex(0), "60013E5F03");
        EXPECT_EQ(0, std::memcmp(out, c.expected, 7));
        EXPECT_EQ(out[7], 0x55) << "nothing past the 7 bytes";
        EXPECT_EQ(message(), c.message);
    }
}

// ---- beep_command ------------------------------------------------------

TEST_F(UtilitiesTest, BeepRefusesOutOfRangeArgumentsAtOnce) {
    // 499 and 6001 lie one outside the durations 500 and 6000 that the next test sees accepted.
    // The row 11, 100 breaks both limits and expects ST_PARAM1, so the count must be judged first.
    // Keep 6000 in the first row: its long wait is what the time bound below would catch.
    const struct {
        const char* name;
        int32_t count;
        int32_t duration;
        int32_t status;
    } cases[] = {
        {"count_11", 11, 6000, ST_PARAM1},
        {"count_minus_1", -1, 1000, ST_PARAM1},
        {"count_before_duration", 11, 100, ST_PARAM1},
        {"duration_499", 3, 499, ST_PARAM2},
        {"duration_6001", 3, 6001, ST_PARAM2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is planted afresh each round. Without it, the OP_BEEP left by the previous row would
        // satisfy the check below even if a refusal set no operation code.
        context().operation_code = 99;
        const auto start = Clock::now();
        EXPECT_EQ(beep_command(c.count, c.duration), 1);
        // Had it waited, count 11 × 6000 ÷ 5 would be 13.2 s.
        EXPECT_LT(Clock::now() - start, milliseconds(5000)) << "a refused call does not wait";
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(context().operation_code, OP_BEEP);
    }
    // Checked once after the loop: the record covers all the refused calls, so none of them may
    // reach the port.
    EXPECT_TRUE(script->written.empty());
}

TEST_F(UtilitiesTest, BeepSendsCountAndDurationHighByteFirst) {
    // After the length 04 come B0, the count in one byte and the duration in two: 500 is 0x01F4
    // and goes out as 01 F4, 1000 is 0x03E8. Small counts keep the test quick, as each accepted
    // call also waits; 3 × 1000 ÷ 5 is 600 ms.
    const struct {
        const char* name;
        int32_t count;
        int32_t duration;
        const char* request;  // command text
    } cases[] = {
        {"count_0_duration_500", 0, 500, "6004B00001F4"},
        {"count_0_duration_6000", 0, 6000, "6004B0001770"},
        {"count_1_duration_500", 1, 500, "6004B00101F4"},
        {"count_3_duration_1000", 3, 1000, "6004B00303E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        answer("600101");
        EXPECT_EQ(beep_command(c.count, c.duration), 0);
        ASSERT_EQ(script->written.size(), 1u);
        EXPECT_EQ(written_hex(0), hex_of(frame_of(c.request)));
        EXPECT_EQ(message(), text::kSuccess);
    }
}

TEST_F(UtilitiesTest, BeepResultsFollowTheBuzzerGroup) {
    // One answer serves two calls: the first takes status 00 and returns 1, the second finds
    // nothing to read. Count 0 makes the wait 0 ms in both.
    answer("600100");
    EXPECT_EQ(beep_command(0, 500), 1);
    EXPECT_EQ(error_number(), 1);
    EXPECT_EQ(message(), text::kFailure);
    EXPECT_EQ(beep_command(0, 500), -1) << "no answer scripted: silence";
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
}

// A port that notes when the library last used it: the end of the exchange.
class TimingPort final : public SerialPort {
public:
    // The time point is held by reference and written on each port call, close included, so the
    // caller's variable must outlive the port.
    TimingPort(std::shared_ptr<Script> script, Clock::time_point& last_use)
        : inner_(std::move(script)), last_use_(last_use) {}
    bool set_queue_sizes(std::size_t i, std::size_t o) override { return stamp(inner_.set_queue_sizes(i, o)); }
    bool read_line_settings(LineSettings& s) override { return stamp(inner_.read_line_settings(s)); }
    bool write_line_settings(const LineSettings& s) override { return stamp(inner_.write_line_settings(s)); }
    bool set_timeouts(const Timeouts& t) override { return stamp(inner_.set_timeouts(t)); }
    void purge(PurgeScope scope) override {
        inner_.purge(scope);
        // The inner purge returns nothing, so a dummy value is passed just to record the time.
        stamp(true);
    }
    std::size_t write(const uint8_t* data, std::size_t n) override { return stamp(inner_.write(data, n)); }
    std::size_t read_byte(uint8_t& byte) override { return stamp(inner_.read_byte(byte)); }
    bool close() override { return stamp(inner_.close()); }

private:
    template <typename T>
    T stamp(T value) {
        // The inner call has already run when its result arrives here as the argument, so time
        // spent inside it belongs to the exchange and not to the measured wait.
        last_use_ = Clock::now();
        return value;
    }
    ScriptedPort inner_;
    Clock::time_point& last_use_;
};

class BeepWaitTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The port goes straight into the context without open_reader, so no clock-setting
        // exchange precedes the beep. exchange_end is forwarded as a reference, which lets the
        // port update this fixture's member.
        context().port = std::make_unique<TimingPort>(script, exchange_end);
    }
    // Time from the end of the exchange to the return of beep_command.
    milliseconds beep(int32_t count, int32_t duration, int32_t expected_result) {
        EXPECT_EQ(beep_command(count, duration), expected_result);
        // The cast drops fractions: 99.9 ms becomes 99 and fails a lower bound of 100.
        return std::chrono::duration_cast<milliseconds>(Clock::now() - exchange_end);
    }
    Clock::time_point exchange_end;
};

// The buzzer sounds count times for duration ms; the library waits
// count × duration ÷ 5 ms after the exchange, whatever its outcome. The upper
// bound is generous: it only catches a wait of the wrong size, never jitter.
constexpr milliseconds kWaitSlack{2000};

struct BeepWaitCase {
    const char* name;
    const char* answer;  // null: the reader stays silent
    int32_t count;
    int32_t duration;
    int32_t result;
    // The status as the context keeps it, unlike the result: status 1 gives result 0, status 0
    // gives 1, and silence gives -1 with ST_READ_TIMEOUT.
    int32_t last_status;
};

// The expected waits are 100, 120, 600 and 200 ms, so success, silence and reader failure are each
// followed by a wait that is not zero.
const BeepWaitCase kBeepWaitCases[] = {
    {"after_a_success", "600101", 1, 500, 0, 1},
    {"after_a_read_timeout", nullptr, 1, 600, -1, ST_READ_TIMEOUT},
    {"three_times_a_second", "600101", 3, 1000, 0, 1},
    {"after_a_reader_failure", "600100", 2, 500, 1, 0},
};

TEST_F(BeepWaitTest, WaitsCountTimesDurationOverFiveAfterTheExchange) {
    for (const BeepWaitCase& c : kBeepWaitCases) {
        SCOPED_TRACE(c.name);
        clear_line();
        if (c.answer != nullptr) answer(c.answer);
        else silence();
        const milliseconds expected{c.count * c.duration / 5};
        const milliseconds waited = beep(c.count, c.duration, c.result);
        // The lower bound needs no tolerance, since work done after the last port call can only
        // lengthen the measured time.
        EXPECT_GE(waited, expected);
        EXPECT_LT(waited, expected + kWaitSlack);
        EXPECT_EQ(context().last_status, c.last_status);
    }
}

// With no fixture to prepare the context, the test resets it itself. No port exists to stamp the
// end of an exchange, so the time runs from before the call; 1 × 500 ÷ 5 gives the 100 ms.
TEST(BeepWithoutPort, WaitsEvenWhenNoPortIsOpen) {
    context_reset_for_tests();
    const auto start = Clock::now();
    EXPECT_EQ(beep_command(1, 500), -1);
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    EXPECT_LT(Clock::now() - start, milliseconds(100) + kWaitSlack);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
}

// ---- SelectCardType ----------------------------------------------------

TEST_F(UtilitiesTest, SelectCardTypeTouchesNothing) {
    // Both values are planted so that a call which set its own operation code or a fresh status
    // would show up below.
    context().operation_code = OP_READ_BLOCK;
    context().last_status = 128;
    EXPECT_EQ(SelectCardType(0), 0);
    EXPECT_EQ(SelectCardType(-7), 0);
    EXPECT_EQ(context().operation_code, OP_READ_BLOCK);
    EXPECT_EQ(context().last_status, 128);
    EXPECT_TRUE(script->written.empty());
}

}  // namespace
}  // namespace icrw::testing
