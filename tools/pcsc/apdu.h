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
#include "protocol/status_words.h"

namespace icrw::pcsc {

// The status words the driver gives its own commands, under the names it
// uses for them (the words and their meanings: protocol/status_words.h).
namespace sw {
inline constexpr uint16_t kOk = protocol::sw::kOk;
inline constexpr uint16_t kEndOfData = protocol::sw::kEndOfData;
inline constexpr uint16_t kFailed = protocol::sw::kVerificationFailed;  // the operation or authentication failed
inline constexpr uint16_t kWrongLength = protocol::sw::kWrongLength;
inline constexpr uint16_t kNotAuthenticated = protocol::sw::kSecurityNotSatisfied;
inline constexpr uint16_t kNotAllowed = protocol::sw::kNoCurrentFile;
// The storage-card words of PC/SC for LOAD KEYS and GENERAL AUTHENTICATE.
inline constexpr uint16_t kKeyNotUsable = protocol::sw::kReferencedDataInvalidated;  // the key slot named holds no key
inline constexpr uint16_t kKeyTypeNotKnown = protocol::sw::kNoCurrentFile;  // a key type other than A (60) or B (61)
inline constexpr uint16_t kNoNonVolatileKeys = protocol::sw::kNoNonVolatileKeys;  // LOAD KEYS into non-volatile memory
inline constexpr uint16_t kKeyNumberInvalid = protocol::sw::kKeyNumberInvalid;    // a key slot beyond the driver's
inline constexpr uint16_t kKeyLengthWrong = protocol::sw::kKeyLengthWrong;        // a key not of 6 bytes
inline constexpr uint16_t kNotSupported = protocol::sw::kFunctionNotSupported;
inline constexpr uint16_t kWrongParameter = protocol::sw::kWrongP1P2;
// The reader's own commands (vendor_commands.h) answer these as well.
inline constexpr uint16_t kIncompatible = protocol::sw::kIncompatibleStructure;  // the card's layout does not fit
inline constexpr uint16_t kInsufficientBalance = protocol::sw::kInsufficientBalance;
inline constexpr uint16_t kWrongData = protocol::sw::kWrongData;  // a value the library refuses: nothing was sent
inline constexpr uint16_t kNotFound = protocol::sw::kFileNotFound;  // no such application or file
inline constexpr uint16_t kWrongP1P2 = protocol::sw::kIncorrectP1P2;
// A debit or credit went out and no answer came back: the card may or may
// not have carried it out.
inline constexpr uint16_t kOutcomeUnknown = protocol::sw::kOutcomeUnknown;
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
