// The delaying proxy of the integration tests (see delaying_proxy.h).
#include "delaying_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <deque>

namespace icrw_it {

namespace {

using Clock = std::chrono::steady_clock;

int open_raw(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// The proxy's loop, in the child.
class Relay {
public:
    Relay(int sim, int lib, int listener, int orders, int acks)
        : sim_(sim), lib_(lib), listen_(listener), orders_(orders), acks_(acks) {}

    void run() {
        for (;;) {
            if (listen_ >= 0 && lib_ < 0) accept_library();
            pollfd fds[3] = {{orders_, POLLIN, 0}, {sim_, POLLIN, 0}, {lib_, POLLIN, 0}};
            poll(fds, lib_ >= 0 ? 3 : 2, 5);
            uint8_t buffer[512];
            if (fds[0].revents != 0) {
                char order = 0;
                if (read(orders_, &order, 1) != 1) return;  // the test has gone
                hold_ = static_cast<DelayingProxy::Hold>(order);
                hold_request_ = requests_ + 1;
                if (write(acks_, &order, 1) != 1) return;
            }
            const ssize_t from_sim = read(sim_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < from_sim; ++i) hold(buffer[i]);
            if (lib_ >= 0) {
                const ssize_t from_lib = read(lib_, buffer, sizeof buffer);
                if (from_lib > 0) forward_request(buffer, static_cast<std::size_t>(from_lib));
                else if (from_lib == 0 && listen_ >= 0) drop_library();
            }
            release_due();
        }
    }

private:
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

    // Counts request frames by their start and LEN bytes; an answer is
    // what comes from the simulator after its request.
    void forward_request(const uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (frame_left_ == 0 && bytes[i] == 0x60) {
                frame_left_ = -1;  // LEN next
                ++requests_;
                answer_index_ = 0;
            } else if (frame_left_ == -1) {
                frame_left_ = bytes[i] + 2;  // code and data, BCC and end byte
            } else if (frame_left_ > 0) {
                --frame_left_;
            }
        }
        for (std::size_t sent = 0; sent < n;) {
            const ssize_t w = write(sim_, bytes + sent, n - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
    }

    // An answer frame ends with its end byte at LEN + 3.
    // With Hold::last_byte the rest of the answer is gathered and sent in
    // one write once the simulator has sent it all, as a device server that
    // sends what it has does.
    void hold(uint8_t byte) {
        if (answer_index_ == 1) answer_len_ = byte;
        const bool last = answer_index_ >= 2 && answer_index_ == answer_len_ + 3 && byte == 0x03;
        const bool this_answer = requests_ == hold_request_;
        ++answer_index_;
        if (this_answer && hold_ == DelayingProxy::Hold::last_byte && !last) {
            gathered_.push_back(byte);
            return;
        }
        for (const uint8_t b : gathered_) queue(b, false);
        gathered_.clear();
        queue(byte, this_answer);
    }

    void queue(uint8_t byte, bool held) {
        Clock::time_point due = Clock::now() + (held ? kProxyDelay : Clock::duration::zero());
        if (!held_.empty() && held_.back().due > due) due = held_.back().due;
        held_.push_back({byte, due});
    }

    // What is due goes in one write, as a device server sends what it has.
    void release_due() {
        uint8_t out[512];
        std::size_t n = 0;
        const Clock::time_point now = Clock::now();
        for (auto it = held_.begin(); it != held_.end() && it->due <= now && n < sizeof out; ++it) out[n++] = it->byte;
        if (n == 0 || lib_ < 0) return;
        const ssize_t w = write(lib_, out, n);
        for (ssize_t i = 0; i < w; ++i) held_.pop_front();
    }

    struct Held {
        uint8_t byte;
        Clock::time_point due;
    };
    int sim_, lib_, listen_, orders_, acks_;
    int requests_ = 0, hold_request_ = -1;
    DelayingProxy::Hold hold_ = DelayingProxy::Hold::answer;
    int frame_left_ = 0;
    std::size_t answer_index_ = 0, answer_len_ = 0;
    std::deque<Held> held_;
    std::deque<uint8_t> gathered_;
};

}  // namespace

DelayingProxy::DelayingProxy(const std::string& sim_pty, Side side) {
    const int sim = open_raw(sim_pty.c_str());
    int lib = -1, listener = -1, slave = -1;
    std::string device;
    if (side == Side::pty) {
        lib = posix_openpt(O_RDWR | O_NOCTTY);
        if (lib >= 0 && grantpt(lib) == 0 && unlockpt(lib) == 0) device = ptsname(lib);
        // The far end of a pty is raw, as a serial device is: the library
        // keeps the line settings it does not set itself.
        if (!device.empty()) slave = open_raw(device.c_str());
        if (lib >= 0) fcntl(lib, F_SETFL, O_NONBLOCK);
    } else {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) == 0)
            device = "tcp://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    }
    int orders[2] = {-1, -1}, acks[2] = {-1, -1};
    if (sim >= 0 && !device.empty() && pipe(orders) == 0 && pipe(acks) == 0) {
        pid_ = fork();
        if (pid_ == 0) {
            close(orders[1]);
            close(acks[0]);
            Relay(sim, lib, listener, orders[0], acks[1]).run();
            _exit(0);
        }
        if (pid_ > 0) {
            device_ = device;
            orders_ = orders[1];
            acks_ = acks[0];
        }
        close(orders[0]);
        close(acks[1]);
    }
    for (const int fd : {sim, lib, listener, slave})
        if (fd >= 0) close(fd);
}

DelayingProxy::~DelayingProxy() {
    if (orders_ >= 0) close(orders_);
    if (acks_ >= 0) close(acks_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool DelayingProxy::hold_next(Hold what) {
    const char order = static_cast<char>(what);
    char ack = 0;
    return write(orders_, &order, 1) == 1 && read(acks_, &ack, 1) == 1 && ack == order;
}

}  // namespace icrw_it
