// The line speeds a POSIX terminal takes, with their termios codes: for the
// library's serial port and for the simulator's line, which both set and
// read a tty's speed. A header only, so that the simulator, which does not
// link the library, reads the same table.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

namespace icrw::platform {

struct TermiosSpeed {
    int32_t bits_per_second;
    speed_t code;
};

inline constexpr TermiosSpeed kTermiosSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// The code of a speed, or nullopt for a speed the table does not hold.
constexpr std::optional<speed_t> termios_code(int32_t bits_per_second) {
    for (const TermiosSpeed& s : kTermiosSpeeds)
        if (s.bits_per_second == bits_per_second) return s.code;
    return std::nullopt;
}

// The speed of a code, or nullopt for a code the table does not hold.
constexpr std::optional<int32_t> termios_speed(speed_t code) {
    for (const TermiosSpeed& s : kTermiosSpeeds)
        if (s.code == code) return s.bits_per_second;
    return std::nullopt;
}

}  // namespace icrw::platform
