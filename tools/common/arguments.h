// Checks of the tool's arguments, in the tool's own words.
//
// Hex arguments are checked before anything is sent, because the library
// takes its hex texts as they are; ranges that the library tests itself are
// left to it, so that its refusal and message are what the user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/catalogue.h"

namespace icrw::tool {

// The card's layout is the protocol catalogue's.
using protocol::is_trailer_block;
using protocol::kBlocks;
using protocol::kBlockSize;
using protocol::kBlocksPerSector;
using protocol::kSectors;
using protocol::sector_of;
using protocol::trailer_of;

// Blocks and keys as hex text, and a card image (dump --output, the key
// files that are images): every block in order.
inline constexpr std::size_t kBlockHexSize = 2 * kBlockSize;
inline constexpr std::size_t kKeyHexSize = 2 * protocol::kKeySize;
inline constexpr std::size_t kCardImageSize = kBlocks * kBlockSize;

bool is_hex(const std::string& text);
std::string upper(std::string text);

// Hex text of exactly `digits` characters (or any even number up to
// `max_digits` when digits is 0), returned in upper case; a usage failure
// naming `what` otherwise.
std::string hex_argument(const std::string& text, const std::string& what, std::size_t digits,
                         std::size_t max_digits = 0);

// Why `text` is not `digits` hex digits, by its length or the position
// of its first wrong character alone (empty when it is): for hex that may
// carry key bytes, which a message never quotes, since a mistyped key is
// still most of a key and messages reach terminals and logs.
std::string hex_fault(const std::string& text, std::size_t digits);
// Such hex checked like hex_argument, and refused without a digit of it.
std::string secret_hex_argument(const std::string& text, const std::string& what, std::size_t digits);
// Whether a word given as a name looks like key material instead: 12 or
// more hex digits and nothing else.
bool looks_like_key(const std::string& word);
// A message with every run of 12 or more hex digits in it replaced by its
// length, for texts that quote the user's words (CLI11's parse errors).
std::string without_key_runs(const std::string& text);

// The user's text as a message quotes it: control characters and bytes
// that are not UTF-8 escaped (\t, \x1B), so that a line cannot move the
// cursor or rewrite the terminal; shown() also cuts it to at most `limit`
// characters, ending in "..." where it was cut.
std::string escaped(const std::string& text);
std::string shown(const std::string& text, std::size_t limit = 80);

// Hex text with spaces between groups of `group` digits.
std::string grouped(const std::string& hex, std::size_t group);

// Bytes as upper-case hex and back (the text is checked by the caller).
std::string hex_of(const uint8_t* bytes, std::size_t n);
void bytes_of(const std::string& hex, uint8_t* out);
// A value as increment writes it: four bytes as 8 hex digits, least
// significant first (kValueTextSize with the NUL); 0 for a text that is
// not 8 hex digits.
inline constexpr std::size_t kValueTextSize = 9;
int32_t le_value(const std::string& hex);

// A check of an argument's text as it was typed: empty when it passes,
// else what is wrong in words, which the parser puts after the
// argument's name.
using Check = std::function<std::string(const std::string&)>;
Check not_empty(const char* what);
Check whole_number(int64_t low, int64_t high);

// How the tool reaches a device named on its command line: a COM number
// ("3", "COM3") or a device path that is mapped to a COM number.
struct DeviceChoice {
    int32_t port = 0;        // COM number, 0 when `path` names the device
    std::string path;
};
DeviceChoice device_choice(const std::string& name);

}  // namespace icrw::tool
