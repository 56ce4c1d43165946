// The wire's time, for lines that deliver bytes faster than a real one.
//
// A pseudo-terminal or a socket hands the host a whole answer at once; a
// real reader's bytes come in ten bits each at the line's speed, after the
// reader's processing time. The pacer keeps when the last request byte
// would have come in and when the last answer byte would have gone out,
// and writes an answer's bytes at the moments a real line would deliver
// them. The sleeps are the platform's (line_posix.cpp, line_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace sim {

// What a line does not take within this time is dropped, as a real line
// would lose it: a host that stops reading must not stall the reader.
constexpr int kSendTimeoutMs = 500;

// Sleeps until `when` (a sleep may wake a little late).
void pacer_sleep_until(std::chrono::steady_clock::time_point when);
// Returns at `when` itself: sleeps to just before it and spins the rest,
// for the moments the host sees (an answer's start and its last byte).
void pacer_wait_until(std::chrono::steady_clock::time_point when);

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    using Send = std::function<void(std::span<const uint8_t>)>;

    explicit Pacer(int32_t speed) : speed_(speed) {}

    // bytes: each byte takes its wire time; latency: the time from the
    // request's last byte to the answer's first.
    void set(bool bytes, std::chrono::microseconds latency) {
        pace_bytes_ = bytes;
        latency_ = latency;
    }
    void set_speed(int32_t bits_per_second) { speed_ = bits_per_second; }
    int32_t speed() const { return speed_; }

    // n bytes have just arrived; when paced they are all in only after
    // the ones before and their own wire time.
    void received(std::size_t n);
    // Writes bytes through send at the moments a real line would.
    void send(std::span<const uint8_t> bytes, const Send& send_now);

private:
    Clock::duration byte_time() const;

    int32_t speed_;
    bool pace_bytes_ = false;
    Clock::duration latency_{};
    Clock::time_point in_done_{};   // when the last byte read is all in
    Clock::time_point out_done_{};  // when the last byte sent is all out
};

}  // namespace sim
