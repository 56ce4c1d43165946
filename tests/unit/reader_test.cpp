// Reader connection: open_reader's argument tests, port set-up and speed
// probe; close_reader on every path; changebaudrate's speed codes and the
// speeds it leaves in the context and on the port; icrw_line_speed along
// the way. close_reader without a port is tested with the command road.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_ext.h"
#include "platform/threads.h"

namespace icrw::testing {
namespace {

// Message texts built with port_text carry this number, so a test that skips open_reader has to
// store it in the context by hand before it compares such a text.
constexpr int32_t kPort = 5;
// Fourteen digits, the one length open_reader takes. They go out two to a byte, seven bytes in
// all; with the request byte 35 that makes eight, which is the length byte 08 in kClockFrame.
constexpr char kClock[] = "20240102030405";
// The clock-set request of kClock, as it goes out.
const std::string kClockFrame = hex_of(frame_of(std::string("600835") + kClock));

// A reader that answers every request with status 1 at one speed only.
std::function<Bytes(const Bytes&, int32_t)> reader_at(int32_t speed) {
    // The speed is captured by value, so the responder stays valid after reader_at returns. An
    // empty answer stands for silence: at a wrong speed an attempt ends in a read timeout and the
    // probe moves on.
    return [speed](const Bytes&, int32_t port_speed) {
        return port_speed == speed ? frame_of("600101") : Bytes{};
    };
}

// Adds to the fixture one check shared by the tests in which an open fails after the port was set
// up.
class ReaderTest : public LibraryTest {
protected:
    // Checks both sides of a release: the context holds no port any more, and the port itself was
    // closed. A script that opened no port passes the second check, as there was nothing to
    // release.
    void expect_closed(const char* why) {
        EXPECT_EQ(context().port, nullptr) << why;
        EXPECT_TRUE(script->opens == 0 || script->closed) << why << ": the port was released";
    }
};

// ---- open_reader: arguments -------------------------------------------

TEST_F(ReaderTest, OpenRefusesArgumentsInOrderAndOpensNothing) {
    // The accepted range is 1 to 256, so 0, -1 and 257 lie just outside it or below. The row with
    // port 300 and a null clock has both arguments wrong and shows that the port number is judged
    // first. The clock texts of 13 and 15 characters sit one to each side of the required 14.
    const struct {
        const char* name;
        int32_t port_number;
        const char* clock;
        int32_t status;
    } cases[] = {
        {"port_0", 0, kClock, ST_PARAM1},
        {"port_minus_1", -1, kClock, ST_PARAM1},
        {"port_257", 257, kClock, ST_PARAM1},
        {"port_wrong_before_clock_wrong", 300, nullptr, ST_PARAM1},
        {"clock_null", kPort, nullptr, ST_PARAM2},
        {"clock_13_chars", kPort, "2024010203040", ST_PARAM2},
        {"clock_15_chars", kPort, "202401020304050", ST_PARAM2},
        {"clock_empty", kPort, "", ST_PARAM2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marker values that open_reader would not store here itself: the 99 has to be overwritten
        // by the operation code, while the 9 has to survive the refusal.
        context().operation_code = 99;
        context().port_number = 9;
        EXPECT_EQ(open_reader(c.port_number, c.clock), 1);
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(context().operation_code, OP_OPEN_READER) << "stored before the tests";
        EXPECT_EQ(context().port_number, 9) << "a refused call stores no port number";
        EXPECT_EQ(context().port, nullptr);
        EXPECT_EQ(context().line_speed, kDefaultLineSpeed);
    }
    // Checked after the loop, so it covers all the rows together: no refused call opened a port or
    // sent a byte. The message is that of the last row, the empty clock text.
    EXPECT_EQ(script->opens, 0);
    EXPECT_TRUE(script->written.empty());
    EXPECT_EQ(message(), text::kParam2);
}

// The two ends of the accepted port range. The close in between is needed, because a second open
// on a connected context is refused as already open, before it looks at the new number.
TEST_F(ReaderTest, OpenAcceptsPort256AndPort1) {
    script->responder = reader_at(kDefaultLineSpeed);
    EXPECT_EQ(open_reader(256, kClock), 0);
    EXPECT_EQ(script->last_open_port, 256);
    EXPECT_EQ(context().port_number, 256);
    EXPECT_EQ(close_reader(), 0);
    EXPECT_EQ(open_reader(1, kClock), 0);
    EXPECT_EQ(script->last_open_port, 1);
}

// The clock text is the second argument: it is tested before the port is
// found open, so a bad clock text reads as a bad argument even then.
TEST_F(ReaderTest, ClockTextIsTestedBeforeTheAlreadyOpenTest) {
    script->responder = reader_at(kDefaultLineSpeed);
    ASSERT_EQ(open_reader(kPort, kClock), 0);
    // Port 7 is a valid number, so the first argument passes and the short clock text decides. The
    // same call with a good clock text then gets as far as the already-open test.
    EXPECT_EQ(open_reader(7, "2024"), 1);
    EXPECT_EQ(context().last_status, ST_PARAM2);
    EXPECT_EQ(open_reader(7, kClock), 1);
    EXPECT_EQ(context().last_status, ST_ALREADY_OPEN);
    EXPECT_EQ(error_number(), 22);
    EXPECT_EQ(message(), text::kAlreadyOpen);
    EXPECT_EQ(context().port_number, kPort) << "the open port's number stays";
    EXPECT_EQ(script->opens, 1);
    // The one request is from the first open; neither refused call reached the line.
    EXPECT_EQ(script->written.size(), 1u);
    EXPECT_NE(context().port, nullptr);
}

// ---- open_reader: success and the port set-up --------------------------

TEST_F(ReaderTest, OpenSendsTheClockSetRequestAndReportsTheReaderStatus) {
    answer("600101");
    EXPECT_EQ(open_reader(kPort, kClock), 0);
    ASSERT_EQ(script->written.size(), 1u);
    EXPECT_EQ(written_hex(0), kClockFrame);
    // The same frame spelt out, so that a mistake shared by frame_of and the library would show.
    // The byte before the closing 03 is the XOR of all bytes before it: 60, 08, 35 and the seven
    // clock bytes give 58.
    EXPECT_EQ(written_hex(0), "6008352024010203040558" "03");
    // The context keeps the reader's own status byte, here 1 for success, while the call returns
    // 0.
    EXPECT_EQ(context().last_status, 1);
    EXPECT_EQ(error_number(), 0);
    EXPECT_EQ(message(), text::kReaderOpened);
    EXPECT_EQ(context().port_number, kPort);
    EXPECT_EQ(context().line_speed, kDefaultLineSpeed);
    EXPECT_EQ(script->speeds_applied, std::vector<int32_t>{kDefaultLineSpeed});
    EXPECT_NE(context().port, nullptr);
    EXPECT_FALSE(script->closed);
}

// A port that records how open_reader sets it up, over a scripted port.
struct SetUpLog {
    std::vector<std::size_t> queue_sizes;
    std::vector<LineSettings> settings_written;
    std::vector<Timeouts> timeouts;
    std::vector<PurgeScope> purges;
};

// Passes calls on to a ScriptedPort and notes the set-up calls on the way. Each is logged before
// it is forwarded, so a call the script refuses is recorded too. The log belongs to the test and
// is held by reference.
class RecordingPort final : public SerialPort {
public:
    RecordingPort(std::shared_ptr<Script> script, SetUpLog& log) : inner_(std::move(script)), log_(log) {}
    bool set_queue_sizes(std::size_t input, std::size_t output) override {
        log_.queue_sizes = {input, output};
        return inner_.set_queue_sizes(input, output);
    }
    // Does not ask the inner port, so a refusal set in the script has no effect here. Because
    // speed, data bits, parity and stop bits all start out wrong, a field that open_reader forgot
    // to set would reach write_line_settings unchanged and fail the test.
    bool read_line_settings(LineSettings& settings) override {
        // The port reports settings that differ from 8N1 everywhere.
        settings = {.speed = 4800, .data_bits = 7, .parity = Parity::even, .stop_bits = 2};
        return true;
    }
    bool write_line_settings(const LineSettings& settings) override {
        log_.settings_written.push_back(settings);
        return inner_.write_line_settings(settings);
    }
    bool set_timeouts(const Timeouts& t) override {
        log_.timeouts.push_back(t);
        return inner_.set_timeouts(t);
    }
    void purge(PurgeScope scope) override {
        log_.purges.push_back(scope);
        inner_.purge(scope);
    }
    std::size_t write(const uint8_t* data, std::size_t n) override { return inner_.write(data, n); }
    std::size_t read_byte(uint8_t& byte) override { return inner_.read_byte(byte); }
    bool close() override { return inner_.close(); }

private:
    ScriptedPort inner_;
    SetUpLog& log_;
};

TEST_F(ReaderTest, OpenSetsUpQueuesLineTimeoutsAndPurge) {
    SetUpLog log;
    // Replaces the port factory for this test. The recording port still runs on the fixture's
    // script, so answer() works as it does elsewhere.
    serial_set_factory([this, &log](const Device&) -> std::unique_ptr<SerialPort> {
        return std::make_unique<RecordingPort>(script, log);
    });
    answer("600101");
    ASSERT_EQ(open_reader(kPort, kClock), 0);
    EXPECT_EQ(log.queue_sizes, (std::vector<std::size_t>{1024, 1024}));
    // A single write means speed and format are set together, and that the first attempt needs no
    // further change of speed.
    ASSERT_EQ(log.settings_written.size(), 1u);
    const LineSettings& line = log.settings_written[0];
    EXPECT_EQ(line.speed, kDefaultLineSpeed);
    EXPECT_EQ(line.data_bits, 8);
    EXPECT_EQ(line.parity, Parity::none);
    EXPECT_EQ(line.stop_bits, 1);
    ASSERT_EQ(log.timeouts.size(), 1u);
    const Timeouts& t = log.timeouts[0];
    EXPECT_EQ(t.read_interval, 0u);
    EXPECT_EQ(t.read_multiplier, 10u);
    EXPECT_EQ(t.read_constant, 2000u);
    EXPECT_EQ(t.write_multiplier, 0u);
    EXPECT_EQ(t.write_constant, 2000u);
    // Only the first purge is compared, so purges made later by the exchange do not disturb the
    // test.
    ASSERT_FALSE(log.purges.empty());
    EXPECT_EQ(log.purges[0], PurgeScope::everything) << "the set-up purge comes before the exchange";
}

// Each row lets one set-up step fail. Whichever it is, the caller sees the same result, -1 with
// ST_PORT_OPEN, and no half-prepared port stays in the context.
TEST_F(ReaderTest, OpenClosesThePortWhenAnySetUpStepIsRefused) {
    const struct {
        const char* name;
        void (*refuse)(Script&);
        bool opened;
    } cases[] = {
        {"device_does_not_open", [](Script& s) { s.refuse_open = true; }, false},
        {"queue_sizes", [](Script& s) { s.refuse_queues = true; }, true},
        {"line_settings_read", [](Script& s) { s.refuse_read_settings = true; }, true},
        {"line_settings_write", [](Script& s) { s.refuse_speed = [](int32_t) { return true; }; }, true},
        {"timeouts", [](Script& s) { s.refuse_timeouts = true; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The refusal is set after restart(), on the script the coming open will use. Refusing
        // every speed makes the write of the line settings fail, since the speed is part of them.
        c.refuse(*script);
        EXPECT_EQ(open_reader(kPort, kClock), -1);
        EXPECT_EQ(context().last_status, ST_PORT_OPEN);
        // The text contains the port number, which is why open_reader has to store it before it
        // tries to open the device.
        EXPECT_EQ(message(), port_text(text::kPortOpen, kPort));
        EXPECT_EQ(context().port, nullptr);
        EXPECT_EQ(script->opens, c.opened ? 1 : 0);
        EXPECT_EQ(script->closed, c.opened) << "an opened port is closed again";
        EXPECT_TRUE(script->written.empty());
        EXPECT_EQ(context().line_speed, kDefaultLineSpeed);
        EXPECT_EQ(context().port_number, kPort) << "stored before the open";
    }
}

// ---- open_reader: the speed probe --------------------------------------

TEST_F(ReaderTest, ProbeFindsAReaderAt9600OnTheSecondAttempt) {
    // At 115200 this reader is silent, so the first attempt times out. The port is switched to
    // 9600 and the whole clock request is sent again.
    script->responder = reader_at(9600);
    EXPECT_EQ(open_reader(kPort, kClock), 0);
    ASSERT_EQ(script->written.size(), 2u);
    EXPECT_EQ(written_hex(0), kClockFrame);
    EXPECT_EQ(written_hex(1), kClockFrame);
    EXPECT_EQ(script->speeds_applied, (std::vector<int32_t>{115200, 9600}));
    EXPECT_EQ(context().line_speed, 9600);
    EXPECT_NE(context().port, nullptr);
    EXPECT_EQ(message(), text::kReaderOpened);
}

// Four attempts at four different speeds: a reader at any of them is found
// by the first open.
TEST_F(ReaderTest, ProbeTriesFourDifferentSpeedsRememberedFirst) {
    // After the remembered speed come 9600, 19200 and 38400, with 115200 in the place of the one
    // already tried. Remembered 19200 therefore gives 19200, 9600, 115200, 38400. No speed is
    // tried twice, and a reader at 38400 is found on the fourth attempt in each of these orders.
    const struct {
        const char* name;
        int32_t remembered;
        int32_t reader;
        std::vector<int32_t> applied;
    } cases[] = {
        {"at_load_reader_at_115200", 115200, 115200, {115200}},
        {"at_load_reader_at_9600", 115200, 9600, {115200, 9600}},
        {"at_load_reader_at_19200", 115200, 19200, {115200, 9600, 19200}},
        {"at_load_reader_at_38400", 115200, 38400, {115200, 9600, 19200, 38400}},
        {"remembered_19200_reader_at_38400", 19200, 38400, {19200, 9600, 115200, 38400}},
        {"remembered_9600_reader_at_38400", 9600, 38400, {9600, 115200, 19200, 38400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Set after restart(), as the remembered speed is part of the context that open_reader
        // reads for its first attempt.
        context().line_speed = c.remembered;
        script->responder = reader_at(c.reader);
        EXPECT_EQ(open_reader(kPort, kClock), 0);
        EXPECT_EQ(script->speeds_applied, c.applied);
        EXPECT_EQ(script->written.size(), c.applied.size());
        EXPECT_EQ(context().line_speed, c.reader);
        EXPECT_NE(context().port, nullptr);
    }
}

// A failed probe ends on 38400, yet the context must go back to the speed remembered before the
// call. Otherwise the next open would start with a speed that has just failed.
TEST_F(ReaderTest, ProbeGivesUpAfterFourSilentAttemptsAndKeepsTheRememberedSpeed) {
    script->responder = [](const Bytes&, int32_t) { return Bytes{}; };
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_EQ(message(), port_text(text::kPortReadTimeout, kPort));
    EXPECT_EQ(icrw_last_os_error(nullptr, 0, nullptr, 0), 0) << "a silent line has no OS error";
    ASSERT_EQ(script->written.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(written_hex(i), kClockFrame) << i;
    EXPECT_EQ(script->speeds_applied, (std::vector<int32_t>{115200, 9600, 19200, 38400}));
    expect_closed("after a failed probe");
    EXPECT_EQ(context().line_speed, kDefaultLineSpeed);

    // The next open starts again with the remembered speed.
    script->speeds_applied.clear();
    // The speed list was cleared above, so a single entry now proves that the reader was found on
    // the first attempt.
    script->responder = reader_at(kDefaultLineSpeed);
    EXPECT_EQ(open_reader(kPort, kClock), 0);
    EXPECT_EQ(script->speeds_applied, std::vector<int32_t>{kDefaultLineSpeed});
}

// The status is the silent reader's, but the OS error says the line
// brought bytes.
TEST_F(ReaderTest, ProbeReportsReadTimeoutWhateverEndedTheLastAttempt) {
    // Every answer has a wrong BCC: each attempt ends at the NAK limit.
    script->responder = [](const Bytes&, int32_t) { return bytes_of("6001010003"); };
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    // The last attempt ended at the NAK limit, but the probe reports ST_READ_TIMEOUT all the same.
    // A caller can tell damaged answers from silence only by icrw_last_os_error, which gives 0 for
    // a silent line.
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    char text[256] = {};
    EXPECT_NE(icrw_last_os_error(text, sizeof text, nullptr, 0), 0);
    EXPECT_STREQ(text, kNoValidAnswerText);
    expect_closed("after four attempts at the NAK limit");
}

TEST_F(ReaderTest, EveryAttemptSendsTheClockSetRequestNotTheRepeatRequest) {
    // At 115200 the answers are damaged until the NAK limit; at 9600 the
    // reader answers well. The second attempt must carry the clock again.
    script->responder = [](const Bytes&, int32_t speed) {
        // The damaged frame goes through bytes_of, which leaves its check byte as written: 00,
        // where 60, 01 and 01 would give 60.
        return speed == 9600 ? frame_of("600101") : bytes_of("6001010003");
    };
    EXPECT_EQ(open_reader(kPort, kClock), 0);
    // Six frames: the clock request and four repeat requests at 115200, then the clock request
    // again at 9600. Had the second attempt opened with a repeat request, the reader would have
    // had no clock request to answer at that speed.
    ASSERT_EQ(script->written.size(), 6u);
    EXPECT_EQ(written_hex(0), kClockFrame);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(written_hex(i), "6001E08103") << i;
    EXPECT_EQ(written_hex(5), kClockFrame);
    EXPECT_EQ(context().line_speed, 9600);
}

// The first attempt at 115200 is sent and stays silent; the switch to 9600 is then refused. The
// probe stops there with ST_PORT_OPEN instead of going on to 19200, so only one request was
// written.
TEST_F(ReaderTest, ProbeClosesThePortWhenATableSpeedIsRefused) {
    script->refuse_speed = [](int32_t speed) { return speed == 9600; };
    silence();
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    EXPECT_EQ(context().last_status, ST_PORT_OPEN);
    EXPECT_EQ(script->written.size(), 1u);
    expect_closed("after a refused table speed");
    EXPECT_EQ(context().line_speed, kDefaultLineSpeed) << "the last speed applied";
}

TEST_F(ReaderTest, ClockSettingFailureLeavesThePortOpenAndTheNextOpenFindsIt) {
    // Status 89 hex is the 137 tested below. The reader did answer, so its speed is known and the
    // port is kept; the call returns 1, not the -1 of a failed connection. The caller has to close
    // before it can open again.
    answer("600189");
    EXPECT_EQ(open_reader(kPort, kClock), 1);
    EXPECT_EQ(context().last_status, 137);
    EXPECT_EQ(error_number(), 23);
    EXPECT_EQ(message(), text::kClockFailed);
    EXPECT_NE(context().port, nullptr);
    EXPECT_FALSE(script->closed);

    EXPECT_EQ(open_reader(9, kClock), 1);
    EXPECT_EQ(context().last_status, ST_ALREADY_OPEN);
    EXPECT_EQ(context().port_number, kPort);
    EXPECT_EQ(script->opens, 1);
    EXPECT_EQ(script->written.size(), 1u);
}

TEST_F(ReaderTest, AnyAnsweredStatusLeavesThePortOpen) {
    // Status 0 counts as a failure too; among the answers used for open_reader here only 1 gives
    // success. It gets the general command text, not the clock text of status 137.
    answer("600100");
    EXPECT_EQ(open_reader(kPort, kClock), 1);
    EXPECT_EQ(error_number(), 24);
    EXPECT_EQ(message(), text::kCommandFailed);
    EXPECT_NE(context().port, nullptr);
}

// ---- close_reader ------------------------------------------------------

TEST_F(ReaderTest, CloseSendsTheCloseRequestAndReleasesThePort) {
    attach();
    answer("600101");
    EXPECT_EQ(close_reader(), 0);
    // The only frame written is the close request, so attach() puts a port in place without any
    // exchange of its own.
    ASSERT_EQ(script->written.size(), 1u);
    EXPECT_EQ(written_hex(0), "6001365703");
    EXPECT_EQ(context().operation_code, OP_CLOSE_READER);
    EXPECT_EQ(message(), text::kReaderClosed);
    EXPECT_EQ(context().port, nullptr);
    EXPECT_TRUE(script->closed);
}

// The result still tells how the exchange went, 1 for a refusal and -1 for silence, but neither
// may keep the port: a caller must be able to open again after a failed close.
TEST_F(ReaderTest, CloseReleasesThePortOnEveryPathThatReachesTheExchange) {
    const struct {
        const char* name;
        const char* answer;  // null: silence
        int32_t result;
        int32_t status;
    } cases[] = {
        {"failure_status", "600100", 1, 0},
        {"reader_silent", nullptr, -1, ST_READ_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        context().port_number = kPort;
        attach();
        answer_or_silence(c.answer);
        EXPECT_EQ(close_reader(), c.result);
        EXPECT_EQ(context().last_status, c.status);
        EXPECT_EQ(context().port, nullptr);
        EXPECT_TRUE(script->closed);
    }
}

TEST_F(ReaderTest, CloseReportsPortCloseWhenReleasingFails) {
    // Needed for the message text below, since attach() is used here instead of open_reader.
    context().port_number = kPort;
    attach();
    script->refuse_close = true;
    answer("600101");
    // The reader answered with success, and still the failed release decides the result and the
    // status.
    EXPECT_EQ(close_reader(), -1);
    EXPECT_EQ(context().last_status, ST_PORT_CLOSE);
    EXPECT_EQ(message(), port_text(text::kPortClose, kPort));
    EXPECT_EQ(context().port, nullptr) << "the handle is forgotten";
}

// ---- changebaudrate ----------------------------------------------------

TEST_F(ReaderTest, ChangeBaudSendsTheSpeedCodeAndFollowsWithThePort) {
    // The four speeds have the codes 01 to 04. A speed outside the table, zero and negative values
    // included, is sent as 04, and the port and the context then take 115200, not the number
    // passed in.
    const struct {
        const char* name;
        int32_t speed;
        const char* frame;
        int32_t applied;
    } cases[] = {
        {"9600", 9600, "6002C101A203", 9600},
        {"19200", 19200, "6002C102A103", 19200},
        {"38400", 38400, "6002C103A003", 38400},
        {"115200", 115200, "6002C104A703", 115200},
        {"0_means_115200", 0, "6002C104A703", 115200},
        {"57600_means_115200", 57600, "6002C104A703", 115200},
        {"negative_means_115200", -9600, "6002C104A703", 115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        attach();
        answer("600101");
        EXPECT_EQ(changebaudrate(c.speed), 0);
        ASSERT_EQ(script->written.size(), 1u);
        EXPECT_EQ(written_hex(0), c.frame);
        // The port follows only after the reader has accepted; the request itself goes out at the
        // old speed.
        EXPECT_EQ(script->speed, c.applied);
        EXPECT_EQ(context().line_speed, c.applied);
        EXPECT_EQ(context().last_status, ST_OK);
        EXPECT_EQ(context().operation_code, OP_CHANGE_BAUD);
        EXPECT_EQ(message(), text::kCommandOk);
    }
}

// A reader that refused the new speed stays at its old one: so do the port
// and the remembered speed, and the status reads through the group.
TEST_F(ReaderTest, ChangeBaudRefusedByTheReaderKeepsTheOldSpeed) {
    const struct {
        const char* name;
        const char* answer;
        int32_t result;
        int32_t error_number;
    } cases[] = {
        {"failure_status", "600180", 1, 24},
        {"status_0", "600100", 1, 24},
        {"status_22", "600116", 1, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        attach();
        // Port and context both start at 19200, which is neither the requested 9600 nor the
        // default, so a wrong switch as well as a fall back to 115200 would show.
        script->speed = 19200;
        context().line_speed = 19200;
        answer(c.answer);
        EXPECT_EQ(changebaudrate(9600), c.result);
        // The third byte of the answer is the status, after 60 and the length: 600180 gives 80
        // hex, that is 128.
        EXPECT_EQ(context().last_status, bytes_of(c.answer)[2]);
        EXPECT_EQ(error_number(), c.error_number);
        EXPECT_EQ(script->speed, 19200);
        EXPECT_TRUE(script->speeds_applied.empty());
        EXPECT_EQ(context().line_speed, 19200);
        EXPECT_NE(context().port, nullptr);
    }
}

// Without a port the request cannot be written, so the call fails, but the wish is kept. The open
// that follows tries 19200 first and finds the reader with one attempt.
TEST_F(ReaderTest, ChangeBaudWithoutAPortRemembersTheSpeedForTheNextOpen) {
    EXPECT_EQ(changebaudrate(19200), -1);
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
    EXPECT_EQ(context().line_speed, 19200);
    script->responder = reader_at(19200);
    EXPECT_EQ(open_reader(kPort, kClock), 0);
    EXPECT_EQ(script->speeds_applied, std::vector<int32_t>{19200});
}

// Unlike a refusal, silence leaves open whether the reader took the new speed. The port stays at
// 115200, while 38400 is remembered and will be the first speed the next open tries.
TEST_F(ReaderTest, ChangeBaudFailedExchangeKeepsThePortSpeed) {
    attach();
    script->speed = 115200;
    silence();
    EXPECT_EQ(changebaudrate(38400), -1);
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_EQ(context().line_speed, 38400);
    EXPECT_EQ(script->speed, 115200);
    EXPECT_TRUE(script->speeds_applied.empty());
    EXPECT_NE(context().port, nullptr);
}

// Damaged answers give 1, where silence gives -1: the retry limit is turned into an error number
// through the command's message group, like a status sent by the reader.
TEST_F(ReaderTest, ChangeBaudRetryLimitReadsThroughItsGroupAsAFailure) {
    attach();
    damaged_answers();
    EXPECT_EQ(changebaudrate(9600), 1);
    EXPECT_EQ(context().last_status, ST_NAK_LIMIT);
    EXPECT_EQ(error_number(), 24);
    EXPECT_EQ(message(), text::kCommandFailed);
    EXPECT_EQ(context().line_speed, 9600);
}

// Here the reader has accepted 9600 and the port has not followed, so the two now differ. The port
// is left open, and the remembered 9600 lets an open after a close start at the reader's new
// speed.
TEST_F(ReaderTest, ChangeBaudRefusedPortSpeedKeepsThePortOpenAtItsOldSpeed) {
    attach();
    script->speed = 115200;
    script->refuse_speed = [](int32_t) { return true; };
    answer("600101");
    EXPECT_EQ(changebaudrate(9600), -1);
    EXPECT_EQ(context().last_status, ST_PORT_OPEN);
    EXPECT_EQ(script->speed, 115200);
    EXPECT_EQ(context().line_speed, 9600) << "the requested speed stays remembered";
    EXPECT_NE(context().port, nullptr);
}

// ---- icrw_line_speed ----------------------------------------------------

// The port's own speed along a connection's life, whatever the remembered
// speed says, and never a change of the last status.
TEST_F(ReaderTest, LineSpeedIsThePortsSpeedAndZeroWithoutAPort) {
    EXPECT_EQ(icrw_line_speed(), 0) << "no port after load";
    script->responder = reader_at(9600);
    ASSERT_EQ(open_reader(kPort, kClock), 0);
    EXPECT_EQ(icrw_line_speed(), 9600) << "the speed the probe found";

    // This responder answers at 9600 only and would fall silent once the port moves to 38400, so
    // the queued answers take over from here.
    script->responder = nullptr;
    answer("600101");
    ASSERT_EQ(changebaudrate(38400), 0);
    EXPECT_EQ(icrw_line_speed(), 38400) << "an accepted change";

    // Every row asks for 19200 while the port runs at 38400. The row that makes the port refuse
    // comes last, because its refuse_speed would otherwise still be set for the rows after it.
    const struct {
        const char* name;
        std::function<void()> setup;
        int32_t speed;
    } unchanged[] = {
        {"refused_by_the_reader", [&] { answer("600180"); }, 19200},
        {"silent_reader", [&] { silence(); }, 19200},
        {"refused_by_the_port", [&] {
             answer("600101");
             script->refuse_speed = [](int32_t speed) { return speed == 19200; };
         }, 19200},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.name);
        clear_line();
        c.setup();
        changebaudrate(c.speed);
        EXPECT_EQ(icrw_line_speed(), 38400) << "the port stays where it was";
    }
    // The refusal by the reader left 38400 remembered; the silent exchange and the port's refusal
    // each stored 19200.
    EXPECT_EQ(context().line_speed, 19200) << "while the remembered speed is the one asked for";

    leave_an_earlier_failure();
    EXPECT_EQ(icrw_line_speed(), 38400);
    expect_earlier_failure_kept();

    // The next open starts with the remembered 19200. With the refusal still in place it would end
    // while the port is being set up, and the probe would not run at all.
    script->refuse_speed = nullptr;
    clear_line();
    answer("600101");
    ASSERT_EQ(close_reader(), 0);
    EXPECT_EQ(icrw_line_speed(), 0) << "closed";
    script->responder = [](const Bytes&, int32_t) { return Bytes{}; };
    EXPECT_EQ(open_reader(kPort, kClock), -1);
    EXPECT_EQ(icrw_line_speed(), 0) << "a probe that found no reader closed the port";
}

TEST_F(ReaderTest, LineSpeedOfALineWhoseFarEndSetsItIsUnknown) {
    // An open port whose speed cannot be told gives -1, which keeps it apart from the 0 of no
    // port; after the close the answer is 0 again.
    script->speed_unknown = true;
    // The far end answers at whatever speed its server keeps.
    script->responder = [](const Bytes&, int32_t) { return frame_of("600101"); };
    ASSERT_EQ(open_reader(kPort, kClock), 0);
    EXPECT_EQ(icrw_line_speed(), -1);
    answer("600101");
    ASSERT_EQ(close_reader(), 0);
    EXPECT_EQ(icrw_line_speed(), 0);
}

}  // namespace
}  // namespace icrw::testing
