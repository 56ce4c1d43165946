// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/session.h"

namespace sim {

// A reader's processing time for one command, from the request's last
// byte to the answer's first: a typical desktop reader takes a few
// milliseconds for a block command.
constexpr uint32_t kDefaultLatencyMs = 3;

struct Options {
    std::string device;  // empty: a new pseudo-terminal
    std::string listen;  // HOST:PORT: a TCP socket instead of a serial line
    int32_t baud = 115200;
    std::vector<std::string> card_files;  // the wallet; the first is in the field
    bool no_card = false;
    bool no_sam = false;
    bool clock_fail = false;
    bool lenient = false;
    bool brick = false;
    std::string log_file;
    Faults faults;
    uint32_t remove_after = 0;  // 0: the card stays
    bool pace = true;           // bytes leave at the line's speed
    std::optional<uint32_t> latency_ms;
    bool help = false;
    bool version = false;

    // The processing time per command: as given, else the default when
    // paced and none when not.
    uint32_t latency() const { return latency_ms.value_or(pace ? kDefaultLatencyMs : 0); }
};

// Parses argv[1..]; nullopt with a message in error for a bad command line.
std::optional<Options> options_parse(const std::vector<std::string>& args, std::string& error);

// The fault options alone ("--e0 2 --noise 3", the dashes optional), as
// the control line "fault" takes them; none given clears every fault.
std::optional<Faults> faults_parse(const std::vector<std::string>& words, std::string& error);

extern const char kUsage[];

}  // namespace sim
