// icrw-sim as a program: a raw client on its pseudo-terminal, its line
// speed, its robustness, how it ends and how it refuses a bad start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// A host on the simulator's TCP line: raw bytes on a socket.
class TcpClient {
public:
    explicit TcpClient(const std::string& url) {
        const std::size_t colon = url.rfind(':');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TcpClient() {
        if (fd_ >= 0) close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    bool ok() const { return fd_ >= 0; }
    // What arrives until the line has been quiet for kQuietMs, as hex;
    // "closed" when the simulator closed the connection first.
    std::string ask(const std::vector<uint8_t>& request) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        if (!request.empty()) {
            EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        }
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        uint8_t b = 0;
        while (poll(&p, 1, kQuietMs) > 0) {
            const ssize_t r = recv(fd_, &b, 1, 0);
            if (r <= 0) return text.empty() ? "closed" : text;
            text.push_back(kDigits[b >> 4]);
            text.push_back(kDigits[b & 0x0F]);
        }
        return text;
    }

private:
    int fd_ = -1;
};

// The card opened by the first client stays open for the next one: a
// client that leaves takes nothing with it but its half-sent frame.
TEST(SimulatorTcp, ServesOneClientAtATimeAndKeepsTheReaderForTheNext) {
    SimProcess sim({"--listen", "127.0.0.1:0", "--pace", "off"});
    ASSERT_TRUE(sim.ready()) << sim.errors();
    ASSERT_EQ(sim.pty().rfind("tcp://127.0.0.1:", 0), 0u) << sim.pty();
    ASSERT_NE(sim.pty(), "tcp://127.0.0.1:0") << "the port actually bound is named";
    const std::vector<uint8_t> open_card = {0x60, 0x03, 0x31, 0x00, 0x11, 0x43, 0x03};
    {
        TcpClient first(sim.pty());
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first.ask(kCloseRequest), kCloseAnswer);
        TcpClient second(sim.pty());
        ASSERT_TRUE(second.ok()) << "the connection is taken, then closed";
        EXPECT_EQ(second.ask({}), "closed");
        EXPECT_EQ(first.ask(open_card).substr(0, 6), "600601") << "the first client is still served";
        first.ask({0x60, 0x03});  // half a frame, then the client leaves
    }
    sim.send_line("status");
    EXPECT_NE(sim.read_line().find("\"open\":true"), std::string::npos) << "the card stays open";
    TcpClient next(sim.pty());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.ask(kCloseRequest), kCloseAnswer) << "the next client starts on a clean line";
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(sim.errors().find("refused a second client from 127.0.0.1:"), std::string::npos) << sim.errors();
}

TEST(SimulatorTcp, RefusesABusyAddressAndABadOne) {
    SimProcess holder({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(holder.ready()) << holder.errors();
    const std::string busy = holder.pty().substr(std::string("tcp://").size());
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const Case cases[] = {
        {{"--listen", busy}, 1, "another program listens there: choose another port, or 0 for any free one"},
        {{"--listen", "127.0.0.1"}, 2, "--listen must be HOST:PORT"},
        {{"--listen", "127.0.0.1:65536"}, 2, "--listen must be HOST:PORT"},
        {{"--listen", "::1:4001"}, 2, "--listen must be HOST:PORT"},
        {{"--listen", "127.0.0.1:0", "--device", "/dev/null"}, 2, "--device and --listen name two lines"},
        {{"--listen", "192.0.2.1:0"}, 1, "cannot listen on 192.0.2.1:0"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.args);
        EXPECT_FALSE(sim.ready()) << c.message;
        EXPECT_EQ(sim.wait_exit(), c.exit) << c.message;
        EXPECT_NE(sim.errors().find(c.message), std::string::npos) << sim.errors();
    }
}

}  // namespace
}  // namespace icrw_it
