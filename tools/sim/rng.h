// A small deterministic random source (xorshift32) for challenges and line
// noise: runs of the simulator repeat exactly, which keeps tests stable.
#pragma once

#include <cstdint>

namespace sim {

class Rng {
public:
    explicit Rng(uint32_t seed = 0x1C5D00D5u) : state_(seed == 0 ? 1 : seed) {}
    uint8_t next_byte() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<uint8_t>(state_ >> 11);
    }

private:
    uint32_t state_;
};

}  // namespace sim
