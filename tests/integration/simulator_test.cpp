// icrw-sim as a program: a raw client on its pseudo-terminal, its line
// speed, its robustness, how it ends and how it refuses a bad start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

namespace icrw_it {
namespace {

constexpr int kQuietMs = 300;

// A host without the library: raw bytes on the pty at a chosen speed.
class RawClient {
public:
    RawClient(const std::string& path, speed_t speed) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ >= 0) set_speed(speed);
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void set_speed(speed_t speed) {
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
    }
    void write_bytes(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Upper-case hex of what arrives until the line has been quiet for
    // quiet_ms.
    std::string read_hex(int quiet_ms = kQuietMs) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        uint8_t b = 0;
        while (poll(&p, 1, quiet_ms) > 0 && read(fd_, &b, 1) == 1) {
            text.push_back(kDigits[b >> 4]);
            text.push_back(kDigits[b & 0x0F]);
        }
        return text;
    }
    std::string ask(const std::vector<uint8_t>& request) {
        write_bytes(request);
        return read_hex();
    }

private:
    int fd_;
};

const std::vector<uint8_t> kCloseRequest = {0x60, 0x01, 0x36, 0x57, 0x03};
const std::string kCloseAnswer = "6001016003";

TEST(Simulator, AnswersARawCloseRequest) {
    SimProcess sim({});
    ASSERT_TRUE(sim.ready()) << sim.errors();
    RawClient client(sim.pty(), B115200);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ask(kCloseRequest), kCloseAnswer);
    EXPECT_EQ(sim.stop(), 0) << "standard input closed: a clean exit";
}

TEST(Simulator, HoldsNoLockOnThePort) {
    SimProcess sim({});
    ASSERT_TRUE(sim.ready());
    // The host library takes an exclusive flock on every open: it must get
    // one while the simulator keeps its own slave descriptor open.
    for (int round = 0; round < 3; ++round) {
        RawClient client(sim.pty(), B115200);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(flock(client.fd(), LOCK_EX | LOCK_NB), 0) << "round " << round;
        EXPECT_EQ(client.ask(kCloseRequest), kCloseAnswer) << "the line survives the host's closes";
    }
}

TEST(Simulator, AnswersOnlyAtItsOwnLineSpeed) {
    SimProcess sim({"--baud", "19200"});
    ASSERT_TRUE(sim.ready());
    RawClient client(sim.pty(), B115200);
    EXPECT_EQ(client.ask(kCloseRequest), "") << "sent at 115200 to a reader at 19200";
    client.set_speed(B19200);
    EXPECT_EQ(client.ask(kCloseRequest), kCloseAnswer);
    // Line speed 9600 (code 1): answered at 19200, then the reader moves.
    EXPECT_EQ(client.ask({0x60, 0x02, 0xC1, 0x01, 0xA2, 0x03}), kCloseAnswer);
    EXPECT_EQ(client.ask(kCloseRequest), "");
    client.set_speed(B9600);
    EXPECT_EQ(client.ask(kCloseRequest), kCloseAnswer);
}

// --device serves an existing serial line. A pty pair made here stands in
// for the cable: the simulator gets the slave as its device, the test
// talks on the master, and sees the line speed change once C1 is answered.
TEST(Simulator, ServesADeviceAndSwitchesItsSpeed) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    {
        SimProcess sim({"--device", device, "--baud", "38400"});
        ASSERT_TRUE(sim.ready()) << sim.errors();
        EXPECT_EQ(sim.pty(), device);
        termios t{};
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400)) << "the device is set to --baud";
        auto exchange = [&](const std::vector<uint8_t>& request) {
            EXPECT_EQ(write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
            std::string text;
            pollfd p{master, POLLIN, 0};
            uint8_t b = 0;
            while (poll(&p, 1, kQuietMs) > 0 && read(master, &b, 1) == 1) text += static_cast<char>(b);
            return text;
        };
        EXPECT_EQ(exchange(kCloseRequest), std::string("\x60\x01\x01\x60\x03", 5));
        EXPECT_EQ(exchange({0x60, 0x02, 0xC1, 0x04, 0xA7, 0x03}), std::string("\x60\x01\x01\x60\x03", 5));
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200)) << "switched after the answer";
        EXPECT_EQ(sim.stop(), 0);
    }
    close(master);
}

TEST(Simulator, SurvivesGarbageAndAnswersTheNextRequest) {
    SimProcess sim({});
    ASSERT_TRUE(sim.ready());
    RawClient client(sim.pty(), B115200);
    std::vector<uint8_t> garbage(4096);
    uint32_t x = 12345;
    for (uint8_t& b : garbage) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (std::size_t i = 0; i < garbage.size(); i += 512)
        client.write_bytes(std::vector<uint8_t>(garbage.begin() + static_cast<std::ptrdiff_t>(i),
                                                garbage.begin() + static_cast<std::ptrdiff_t>(i + 512)));
    client.read_hex();  // whatever answers the garbage earned; then the line is quiet
    EXPECT_EQ(client.ask(kCloseRequest), kCloseAnswer);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Simulator, EndsWithExitZeroOnSigtermAndSigint) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SimProcess sim({});
        ASSERT_TRUE(sim.ready());
        kill(sim.pid(), sig);
        EXPECT_EQ(sim.wait_exit(), 0) << "signal " << sig;
    }
}

TEST(Simulator, RefusesABadStartWithExitTwo) {
    TempDir dir;
    const std::string image = dir.file("broken.txt");
    std::ofstream(image) << "# a card image\n\nblock 00 00112233445566778899AABBCCDDEEFF\nblock 01 nothex\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--card", image}, "card image"},
        {{"--card", image}, "line 4: block data must be 32 hex digits"},
        {{"--baud", "57600"}, "--baud must be 9600, 19200, 38400 or 115200"},
        {{"--frobnicate"}, "unknown option"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.args);
        EXPECT_FALSE(sim.ready());
        EXPECT_EQ(sim.wait_exit(), 2) << c.message;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos) << sim.errors();
    }
}

}  // namespace
}  // namespace icrw_it
