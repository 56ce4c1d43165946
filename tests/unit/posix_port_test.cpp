// The POSIX serial port through a real pseudo-terminal: a mapped COM
// number, raw 8N1, exclusive open, one real exchange checked on the other
// side, and the read and write time-outs as deadlines that signals do not
// move.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/port_map.h"
#include "core/status.h"
#include "fixture.h"
#include "icrw/icrw_posix.h"
#include "transport/exchange.h"
#include "platform/posix_calls.h"
#include "platform/serial_port.h"

namespace icrw::testing {
namespace {

constexpr int32_t kPort = 5;

class PosixPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_reset_for_tests();
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        ASSERT_EQ(icrw_map_port(kPort, ptsname(master_)), 0);
    }
    void TearDown() override {
        context_reset_for_tests();
        icrw_map_port(kPort, "");
        close(master_);
    }

    // The port set up as the reader connection sets it up.
    std::unique_ptr<SerialPort> open_port() {
        auto port = serial_open(resolve_port(kPort));
        if (!port) return port;
        LineSettings line;
        EXPECT_TRUE(port->read_line_settings(line));
        line.speed = 115200;
        line.data_bits = 8;
        line.parity = Parity::none;
        line.stop_bits = 1;
        EXPECT_TRUE(port->write_line_settings(line));
        EXPECT_TRUE(port->set_timeouts({0, 10, 2000, 0, 2000}));
        port->purge(PurgeScope::everything);
        return port;
    }

    // Reads what the library writes until `n` bytes came or 3 s passed.
    std::vector<uint8_t> read_master(std::size_t n) {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t buf[64];
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    int master_ = -1;
    ExchangeBuffer last_;
};

TEST_F(PosixPortTest, MapPortRefusesBadArguments) {
    EXPECT_EQ(icrw_map_port(0, "/dev/null"), 1);
    EXPECT_EQ(icrw_map_port(257, "/dev/null"), 1);
    EXPECT_EQ(icrw_map_port(1, nullptr), 1);
    EXPECT_EQ(icrw_map_port(256, "/dev/null"), 0);
    EXPECT_EQ(icrw_map_port(256, ""), 0);
}

TEST_F(PosixPortTest, SetsRawEightNoneOneAtTheChosenSpeed) {
    auto port = open_port();
    ASSERT_TRUE(port);
    termios t{};
    ASSERT_EQ(tcgetattr(master_, &t), 0);  // a pty master reports its slave's settings
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0) << "the read time-out is a deadline of poll(), not VTIME";
    LineSettings line;
    ASSERT_TRUE(port->read_line_settings(line));
    EXPECT_EQ(line.speed, 115200);
    line.speed = 9600;
    ASSERT_TRUE(port->write_line_settings(line));
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    line.speed = 12345;
    EXPECT_FALSE(port->write_line_settings(line)) << "a speed the line cannot take";
}

TEST_F(PosixPortTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
    auto first = serial_open(resolve_port(kPort));
    ASSERT_TRUE(first);
    EXPECT_FALSE(serial_open(resolve_port(kPort)));
    EXPECT_TRUE(first->close());
    first.reset();
    EXPECT_TRUE(serial_open(resolve_port(kPort)));
}

// The serial-driver requests the port makes, as a USB adapter's driver
// would see them; refuse_at names the request that fails with ENOTTY.
struct SerialRequests {
    static inline std::vector<unsigned long> seen;
    static inline unsigned long refuse_at = 0;
    static inline int flags_set = 0;
    static int call(int, unsigned long request, void* argument) {
        seen.push_back(request);
        if (request == refuse_at) {
            errno = ENOTTY;
            return -1;
        }
        auto* settings = static_cast<serial_struct*>(argument);
        if (request == TIOCGSERIAL) settings->flags = 0x1000;  // some other flag the driver has set
        if (request == TIOCSSERIAL) flags_set = settings->flags;
        return 0;
    }
};

TEST_F(PosixPortTest, AsksForLowLatencyAndUsesADeviceThatRefuses) {
    struct Case {
        unsigned long refuse_at;
        std::vector<unsigned long> requests;
    };
    const Case cases[] = {
        {0, {TIOCGSERIAL, TIOCSSERIAL}},
        {TIOCGSERIAL, {TIOCGSERIAL}},  // a pty, a driver without the request
        {TIOCSSERIAL, {TIOCGSERIAL, TIOCSSERIAL}},  // a driver that refuses the change
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse_at);
        SerialRequests::seen.clear();
        SerialRequests::refuse_at = c.refuse_at;
        SerialRequests::flags_set = 0;
        platform::posix_set_serial_ioctl(SerialRequests::call);
        auto port = open_port();
        platform::posix_set_serial_ioctl(nullptr);
        ASSERT_TRUE(port) << "a refusal of low latency is no failure";
        EXPECT_EQ(SerialRequests::seen, c.requests);
        if (c.refuse_at == 0) {
            EXPECT_EQ(SerialRequests::flags_set, 0x1000 | ASYNC_LOW_LATENCY) << "other flags kept";
        }
    }
    // The real pty refuses: the port opens all the same.
    EXPECT_TRUE(open_port());
}

TEST_F(PosixPortTest, UnmappedNumberOpensTheDefaultDeviceOrNothing) {
    // COM 250 is /dev/ttyS249, which no test machine has.
    EXPECT_FALSE(serial_open(resolve_port(250)));
}

TEST_F(PosixPortTest, OneRealExchangeThroughThePty) {
    context().port = open_port();
    ASSERT_TRUE(context().port);
    std::vector<uint8_t> request;
    std::thread reader([&] {
        request = read_master(5);
        const uint8_t answer[] = {0x60, 0x01, 0x01, 0x60, 0x03};
        ASSERT_EQ(write(master_, answer, sizeof answer), 5);
    });
    const int32_t result = exchange_bytes(last_, "600136");
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(request, (std::vector<uint8_t>{0x60, 0x01, 0x36, 0x57, 0x03}));
    EXPECT_EQ(answer_hex(last_), "60010160");
}

TEST_F(PosixPortTest, SilentLineTimesOutAfterTwoSeconds) {
    context().port = open_port();
    ASSERT_TRUE(context().port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange_bytes(last_, "600136"), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(2000));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(read_master(5).size(), 5u) << "the request went out";
}

// SIGALRM every 0.5 s, with SA_RESTART, as a profiler or a GUI toolkit
// installs it: restarted system calls must not restart the time-outs. It
// stops by itself after 8 s, so that a time-out it kept extending shows as
// a failure rather than a hang.
class IntervalTimer {
public:
    IntervalTimer() {
        ticks = 0;
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            ticks = ticks + 1;
            if (ticks >= 16) {
                const itimerval off{};
                setitimer(ITIMER_REAL, &off, nullptr);
            }
        };
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        const itimerval every_half_second{{0, 500000}, {0, 500000}};
        setitimer(ITIMER_REAL, &every_half_second, nullptr);
    }
    ~IntervalTimer() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    static inline volatile sig_atomic_t ticks = 0;

private:
    struct sigaction old_ {};
};

TEST_F(PosixPortTest, SignalsDoNotExtendTheReadTimeOut) {
    context().port = open_port();
    ASSERT_TRUE(context().port);
    IntervalTimer timer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange_bytes(last_, "600136"), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(context().last_status, ST_READ_TIMEOUT) << "EINTR is never a failure of its own";
    EXPECT_GE(waited, std::chrono::milliseconds(2000));
    EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "the timer kept ticking: " << IntervalTimer::ticks;
    EXPECT_GE(IntervalTimer::ticks, 3);
}

// A line whose output is stopped (here with tcflow on a second descriptor
// of the same tty) takes nothing: the write ends at its deadline.
TEST_F(PosixPortTest, StalledWriteTimesOutAfterTwoSeconds) {
    const int other = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    context().port = open_port();
    ASSERT_TRUE(context().port);
    ASSERT_EQ(tcflow(other, TCOOFF), 0);
    IntervalTimer timer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange_bytes(last_, "600136"), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(context().last_status, ST_WRITE_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(1990));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    char text[128] = {};
    EXPECT_EQ(icrw_last_os_error(text, sizeof text, nullptr, 0), ETIMEDOUT) << text;
    tcflow(other, TCOON);
    close(other);
}

// The port at `speed`, reads ending `read_ms` after they are asked for.
std::unique_ptr<SerialPort> at_speed(std::unique_ptr<SerialPort> port, int32_t speed, uint32_t read_ms) {
    LineSettings line;
    EXPECT_TRUE(port->read_line_settings(line));
    line.speed = speed;
    EXPECT_TRUE(port->write_line_settings(line));
    EXPECT_TRUE(port->set_timeouts({0, 0, read_ms, 0, 2000}));
    return port;
}

// Once the status byte is in, the port waits for the rest of the frame by
// its length: bytes that come in pieces after that wait are all taken,
// and a frame whose rest never comes ends at the read's own deadline, not
// after the time its LEN would need on the line (256 bytes at 1200 bit/s
// are 2.1 s).
TEST_F(PosixPortTest, TheRestOfAFrameIsWaitedForByItsLengthWithinTheReadDeadline) {
    const struct {
        const char* name;
        int32_t speed;
        std::vector<std::vector<uint8_t>> pieces;  // written 5 ms apart
        int32_t result;
        const char* answer;
    } cases[] = {
        {"the rest in three pieces", 9600,
         {{0x60, 0x05, 0x01}, {0x11, 0x22}, {0x33, 0x44}, {0x20, 0x03}}, 0, "6005011122334420"},
        {"a header with one byte late", 115200, {{0x60, 0x01, 0x01}, {0x60}, {0x03}}, 0, "60010160"},
        {"a rest that never comes", 1200, {{0x60, 0xFF, 0x01}}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context().port = at_speed(open_port(), c.speed, 300);
        ASSERT_TRUE(context().port);
        std::thread reader([&] {
            read_master(5);
            for (const std::vector<uint8_t>& piece : c.pieces) {
                ASSERT_EQ(write(master_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
            const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange_bytes(last_, "600136"), c.result);
        const auto waited = std::chrono::steady_clock::now() - start;
        reader.join();
        if (c.result == 0) {
            EXPECT_EQ(answer_hex(last_), c.answer);
        } else {
            EXPECT_EQ(context().last_status, ST_READ_TIMEOUT);
            EXPECT_GE(waited, std::chrono::milliseconds(300));
            EXPECT_LT(waited, std::chrono::milliseconds(1500)) << "the wait by length passed the deadline";
        }
        context().port.reset();
    }
}

// An answer that arrives whole is read whole; the bytes after its end byte
// are purged with the queues and never taken for the next answer.
TEST_F(PosixPortTest, BytesBeyondAnAnswerDoNotReachTheNextExchange) {
    context().port = open_port();
    ASSERT_TRUE(context().port);
    std::thread reader([&] {
        read_master(5);
        const uint8_t answer_and_more[] = {0x60, 0x01, 0x01, 0x60, 0x03, 0x60, 0x01, 0x80, 0xE1, 0x03};
        ASSERT_EQ(write(master_, answer_and_more, sizeof answer_and_more), 10);
        read_master(5);
        const uint8_t second[] = {0x60, 0x01, 0x22, 0x43, 0x03};
        ASSERT_EQ(write(master_, second, sizeof second), 5);
    });
    EXPECT_EQ(exchange_bytes(last_, "600136"), 0);
    EXPECT_EQ(answer_hex(last_), "60010160");
    EXPECT_EQ(exchange_bytes(last_, "600136"), 0);
    EXPECT_EQ(answer_hex(last_), "60012243");
    reader.join();
}

}  // namespace
}  // namespace icrw::testing

#endif
