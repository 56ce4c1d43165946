// Access conditions of the memory card, as the simulator asks them: which
// key mode may do what to a block. The tables, the coding of the access
// bits and their consistency check are the protocol's (protocol/access.h);
// here the rights are asked for a key mode. Access bits whose inverted
// copies do not match make the sector unusable, as they do on a real card.
#pragma once

#include <cstdint>

#include "protocol/access.h"
#include "sim/card.h"

namespace sim {

constexpr int kKeyModeA = 0;
constexpr int kKeyModeB = 1;

using protocol::access_decode;
using protocol::access_encode;
using protocol::Conditions;
using protocol::DataAccess;
using protocol::key_b_readable;
using protocol::TrailerPart;

// Whether key mode (0 = A, 1 = B) may do op to a data block of condition c.
bool data_allowed(uint8_t condition, DataAccess op, int mode);
// Whether key mode may read or write a part of a trailer of condition c.
bool trailer_read_allowed(uint8_t condition, TrailerPart part, int mode);
bool trailer_write_allowed(uint8_t condition, TrailerPart part, int mode);

}  // namespace sim
