// Command APDUs as the driver reads them, and the status words it answers.
//
// A command APDU is a four-byte header (CLA INS P1 P2) and a body of the
// short ISO 7816-4 forms: nothing, Le alone, Lc and data, or Lc, data and
// Le (protocol/apdu.h). The driver answers the storage-card commands of
// class FF itself and passes every other command on unchanged, so only its
// own commands are split; a body that fits none of the forms is a wrong
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/apdu.h"

namespace icrw::pcsc {

// The status words the driver gives its own commands.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfData = 0x6282;       // fewer than Le bytes are there
inline constexpr uint16_t kFailed = 0x6300;          // the operation or authentication failed
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kNotAuthenticated = 0x6982;
inline constexpr uint16_t kNotAllowed = 0x6986;
inline constexpr uint16_t kNotSupported = 0x6A81;
inline constexpr uint16_t kWrongParameter = 0x6B00;
// The reader's own commands (vendor_commands.h) answer these as well.
inline constexpr uint16_t kIncompatible = 0x6981;      // the card's layout does not fit the command
inline constexpr uint16_t kConditionsNotMet = 0x6985;  // the purse holds too little
inline constexpr uint16_t kMacError = 0x6988;
inline constexpr uint16_t kWrongData = 0x6A80;         // a value the library refuses: nothing was sent
inline constexpr uint16_t kNotFound = 0x6A82;          // no such application or file
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
// A debit or credit went out and no answer came back: the card may or may
// not have carried it out.
inline constexpr uint16_t kOutcomeUnknown = 0x6F01;
}  // namespace sw

// The class of the storage-card pseudo-APDUs that the driver answers.
inline constexpr uint8_t kStorageClass = 0xFF;

using protocol::apdu_split;
using protocol::CommandApdu;
using protocol::kApduHeaderSize;

// A response: data, then the status word.
std::vector<uint8_t> apdu_response(uint16_t status, std::span<const uint8_t> data = {});

// The response to a read of `data` with this Le: all of it for Le absent
// or 00, the first Le bytes for a shorter Le, and all of it with 62 82 for
// an Le beyond it.
std::vector<uint8_t> apdu_read_response(std::span<const uint8_t> data, std::optional<std::size_t> le);

}  // namespace icrw::pcsc
