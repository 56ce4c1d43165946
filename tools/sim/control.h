// The control lines on the simulator's standard input, and the status line
// it answers on standard output.
//
// One command a line, words separated by blanks:
//   remove            the card leaves the field (it keeps its state)
//   present [IMAGE]   a card enters the field: the last one, or IMAGE (a
//                     card of the wallet by its path or name, or another
//                     image file)
//   swap IMAGE        the card in the field leaves and IMAGE enters
//   fault OPTION...   the fault options from now on (none: no faults)
//   status            one line of JSON on standard output
// Blank lines and lines starting with '#' are ignored. docs/simulator.md
// has the fields of the status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/session.h"

namespace sim {

struct ControlLine {
    enum class Kind { none, remove, present, swap, fault, status };
    Kind kind = Kind::none;
    std::string image;  // present, swap
    Faults faults;      // fault
};

// nullopt with a message in error for a line that is not a control line.
std::optional<ControlLine> control_parse(std::string_view line, std::string& error);

// Whether the card loaded from path is the one asked for: the path as
// given, its file name, or its file name without the extension.
bool card_name_matches(const std::string& path, const std::string& asked);

struct FieldStatus {
    bool present = false;  // a card is in the field
    bool open = false;     // and selected by the host
    std::string card;      // the card in the field, or the last one in it
    std::vector<std::string> cards;  // the wallet
    int32_t speed = 0;
    uint64_t requests = 0;
    uint64_t answered = 0;
    Faults faults;
};

// {"present":true,"open":false,"card":"a.img",...} on one line.
std::string status_json(const FieldStatus& status);

}  // namespace sim
