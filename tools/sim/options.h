// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/session.h"

namespace sim {

struct Options {
    std::string device;  // empty: a new pseudo-terminal
    int32_t baud = 115200;
    std::string card_file;
    bool no_card = false;
    bool clock_fail = false;
    std::string log_file;
    Faults faults;
    bool help = false;
};

// Parses argv[1..]; nullopt with a message in error for a bad command line.
std::optional<Options> options_parse(const std::vector<std::string>& args, std::string& error);

extern const char kUsage[];

}  // namespace sim
