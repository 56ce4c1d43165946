// A proxy between the library and icrw-sim that can hold answers back:
// requests go through at once, answers in order, and on request the answer
// to the next request (or only its last byte) is held for 2.3 s, past the
// read's deadline, with every later byte behind it, as a slow reader, a
// TCP retransmission or a device server's buffer does. The library meets
// it over a pseudo-terminal or over tcp://. It runs in a child process of
// its own, so that what it buffers is never in the memory of the process
// under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace icrw_it {

inline constexpr auto kProxyDelay = std::chrono::milliseconds(2300);

class DelayingProxy {
public:
    enum class Side { pty, tcp };
    enum class Hold : char { answer = 'a', last_byte = 'l' };

    DelayingProxy(const std::string& sim_pty, Side side);
    ~DelayingProxy();
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    // What the library opens: the pty's name or the tcp:// URL; empty when
    // the proxy could not start.
    const std::string& device() const { return device_; }
    // The next request's answer, or its last byte, comes late; returns
    // once the proxy has taken the order.
    bool hold_next(Hold what);

private:
    std::string device_;
    pid_t pid_ = -1;
    int orders_ = -1, acks_ = -1;
};

}  // namespace icrw_it
