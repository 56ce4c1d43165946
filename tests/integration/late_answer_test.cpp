// A late answer against the real serial stack and the real simulator: a
// proxy between the library and icrw-sim holds the answer to one trailer
// read for 2.3 s (past the read's deadline) and keeps every later byte
// behind it, as a slow reader, a TCP retransmission or a device server's
// buffer does. The library meets it over a pseudo-terminal and over
// tcp://. The trailer read fails; every read after it returns its own
// block, and the trace never shows two consecutive bytes of key B.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace icrw_it {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDelay = std::chrono::milliseconds(2300);

// Forwards requests at once and answers in order, those to one chosen
// request held back by kDelay, every byte after them behind them.
class DelayingProxy {
public:
    enum class Side { pty, tcp };

    DelayingProxy(const std::string& sim_pty, Side side) : side_(side) {
        sim_ = open_raw(sim_pty.c_str());
        if (side == Side::pty) {
            lib_ = posix_openpt(O_RDWR | O_NOCTTY);
            // The far end of a pty is raw, as a serial device is: the
            // library keeps the line settings it does not set itself.
            if (lib_ >= 0 && grantpt(lib_) == 0 && unlockpt(lib_) == 0) device_ = ptsname(lib_);
            if (!device_.empty()) slave_ = open_raw(device_.c_str());
            fcntl(lib_, F_SETFL, O_NONBLOCK);
        } else {
            listen_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof at;
            if (bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listen_, 1) == 0 &&
                getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
                device_ = "tcp://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
        }
        if (sim_ >= 0 && !device_.empty()) thread_ = std::thread([this] { run(); });
    }
    ~DelayingProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : {sim_, lib_, listen_, slave_})
            if (fd >= 0) close(fd);
    }

    // What the library opens: the pty's name or the tcp:// URL.
    const std::string& device() const { return device_; }
    // The answer to the next request the library sends comes late.
    void delay_next_answer() { delay_request_ = requests_.load() + 1; }

private:
    static int open_raw(const char* path) {
        const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }

    void run() {
        while (!stop_) {
            if (side_ == Side::tcp && lib_ < 0) accept_library();
            pollfd fds[2] = {{sim_, POLLIN, 0}, {lib_, POLLIN, 0}};
            poll(fds, lib_ >= 0 ? 2 : 1, 5);
            uint8_t buffer[512];
            const ssize_t from_sim = read(sim_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < from_sim; ++i) hold(buffer[i]);
            if (lib_ >= 0) {
                const ssize_t from_lib = read(lib_, buffer, sizeof buffer);
                if (from_lib > 0) forward_request(buffer, static_cast<std::size_t>(from_lib));
                else if (from_lib == 0 && side_ == Side::tcp) drop_library();
            }
            release_due();
        }
    }

    void accept_library() {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            lib_ = accept(listen_, nullptr, nullptr);
            if (lib_ >= 0) fcntl(lib_, F_SETFL, O_NONBLOCK);
        }
    }
    void drop_library() {
        close(lib_);
        lib_ = -1;
        held_.clear();
    }

    // Counts the request frames by their start and LEN bytes.
    void forward_request(const uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (frame_left_ == 0 && bytes[i] == 0x60) {
                frame_left_ = -1;  // LEN next
                ++requests_;
                delaying_ = requests_ == delay_request_;
            } else if (frame_left_ == -1) {
                frame_left_ = bytes[i] + 2;  // code and data, BCC and end byte
            } else if (frame_left_ > 0) {
                --frame_left_;
            }
        }
        std::size_t sent = 0;
        while (sent < n) {
            const ssize_t w = write(sim_, bytes + sent, n - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
    }

    void hold(uint8_t byte) {
        Clock::time_point due = Clock::now() + (delaying_ ? kDelay : Clock::duration::zero());
        if (!held_.empty() && held_.back().due > due) due = held_.back().due;
        held_.push_back({byte, due});
    }

    void release_due() {
        while (!held_.empty() && held_.front().due <= Clock::now() && lib_ >= 0) {
            if (write(lib_, &held_.front().byte, 1) != 1) break;
            held_.pop_front();
        }
    }

    struct Held {
        uint8_t byte;
        Clock::time_point due;
    };
    Side side_;
    int sim_ = -1, lib_ = -1, listen_ = -1, slave_ = -1;
    std::string device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0}, delay_request_{-1};
    int frame_left_ = 0;
    bool delaying_ = false;
    std::deque<Held> held_;
};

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
    proxy.delay_next_answer();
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
