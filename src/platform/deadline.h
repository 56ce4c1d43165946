// A fixed point in time, a number of milliseconds from its making: the
// ports' time-outs are deadlines, measured again after every wake-up, so
// that signals and partial transfers never extend them.
#pragma once

#include <chrono>
#include <cstdint>

namespace icrw {

class Deadline {
public:
    explicit Deadline(int64_t ms) : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    // Whole milliseconds left, rounded up; 0 once the deadline has passed.
    int left_ms() const {
        const auto left = at_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    std::chrono::steady_clock::time_point at() const { return at_; }

private:
    std::chrono::steady_clock::time_point at_;
};

}  // namespace icrw
