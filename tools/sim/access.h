// Access conditions of the memory card: which key may do what to a block.
//
// Each block of a sector has three access bits C1 C2 C3, kept in bytes 6-8
// of the sector's trailer once plain and once inverted. This file decodes
// them and holds the card's two tables: one for the data blocks (read,
// write, increment, and decrement with its transfer and restore) and one for
// the parts of the trailer (key A, the access bits with the GPB, key B).
// A condition is the number C1C2C3 read as three binary digits (0 to 7).
// Access bits whose inverted copies do not match make the sector unusable,
// as they do on a real card: every table then says never.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/card.h"

namespace sim {

constexpr int kKeyModeA = 0;
constexpr int kKeyModeB = 1;

enum class DataAccess { read, write, increment, decrement };
enum class TrailerPart { key_a, access_bits, key_b };

// The conditions of blocks 0..3 of the trailer's sector; nullopt when the
// access bits do not match their inverted copies.
using Conditions = std::array<uint8_t, kBlocksPerSector>;
std::optional<Conditions> access_conditions(const Block& trailer);
// Bytes 6-8 of a trailer that give those conditions.
std::array<uint8_t, 3> access_encode(const Conditions& conditions);

// Whether key mode (0 = A, 1 = B) may do op to a data block of condition c.
bool data_allowed(uint8_t condition, DataAccess op, int mode);
// Whether key mode may read or write a part of a trailer of condition c.
bool trailer_read_allowed(uint8_t condition, TrailerPart part, int mode);
bool trailer_write_allowed(uint8_t condition, TrailerPart part, int mode);
// Where key B can be read it is data, and the card refuses it as a key.
bool key_b_readable(uint8_t trailer_condition);

}  // namespace sim
