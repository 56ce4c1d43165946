// The wire's time (see pacer.h).
#include "sim/pacer.h"

#include <algorithm>

namespace sim {

namespace {

// Ten bits a byte on the wire: start bit, eight data bits, stop bit.
constexpr int64_t kBitsPerByte = 10;

}  // namespace

void Pacer::received(std::size_t n) {
    const Clock::time_point now = Clock::now();
    in_done_ = pace_bytes_ ? std::max(now, in_done_) + static_cast<long>(n) * byte_time() : now;
}

Pacer::Clock::duration Pacer::byte_time() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(kBitsPerByte * 1000000000 / speed_));
}

// The answer starts latency after the request came in (and not before the
// last answer is out); byte i is written when its last bit would reach the
// host, so the host's reads see the bytes come in at the line's pace. Only
// the last byte's moment is kept exactly: bytes before it that fall due
// together (a sleep that woke late) leave together.
void Pacer::send(std::span<const uint8_t> bytes, const Send& send_now) {
    const Clock::time_point start = std::max(in_done_ + latency_, out_done_);
    if (!pace_bytes_ || bytes.empty()) {
        pacer_wait_until(start);
        send_now(bytes);
        out_done_ = std::max(start, Clock::now());
        return;
    }
    const Clock::duration each = byte_time();
    const std::size_t last = bytes.size() - 1;
    std::size_t sent = 0;
    while (sent < last) {
        pacer_sleep_until(start + static_cast<long>(sent + 1) * each);
        const auto due = static_cast<std::size_t>((Clock::now() - start) / each);
        const std::size_t upto = std::clamp<std::size_t>(due, sent + 1, last);
        send_now(bytes.subspan(sent, upto - sent));
        sent = upto;
    }
    out_done_ = start + static_cast<long>(bytes.size()) * each;
    pacer_wait_until(out_done_);
    send_now(bytes.subspan(last));
}

}  // namespace sim
