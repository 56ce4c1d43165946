// The status words SW1 SW2 that end an APDU response: their names and
// their meanings, in one table.
//
// The simulator's CPU card and SAM answer with them, the PC/SC driver
// gives them to its own storage-card commands, and the workbench's APDU
// console explains every response's last two bytes with them. The table
// holds the interindustry words of the contact and contactless card
// standards and the purse's own 94 01; families whose second byte is a
// count or a number of tries are explained by their first byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace icrw::protocol {

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfData = 0x6282;         // fewer than Le bytes are there
inline constexpr uint16_t kVerificationFailed = 0x6300;
// icrw's own: a debit or credit through PC/SC was sent and its answer lost.
inline constexpr uint16_t kOutcomeUnknown = 0x6F01;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kIncompatibleStructure = 0x6981;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kReferencedDataInvalidated = 0x6984;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentFile = 0x6986;
// PC/SC's storage-card words for LOAD KEYS (interindustry: secure messaging).
inline constexpr uint16_t kNoNonVolatileKeys = 0x6987;
inline constexpr uint16_t kKeyNumberInvalid = 0x6988;
inline constexpr uint16_t kKeyLengthWrong = 0x6989;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr uint16_t kWrongP1P2 = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kInsufficientBalance = 0x9401;
}  // namespace sw

// "success", "wrong length (Le): the card has 4 bytes", ...; never empty,
// NUL-terminated. A fixed array: this folder allocates nothing.
inline constexpr std::size_t kStatusWordMeaningSize = 96;
using StatusWordMeaning = std::array<char, kStatusWordMeaningSize>;
StatusWordMeaning status_word_meaning(uint8_t sw1, uint8_t sw2);

// 90 00, and 61 XX (more data to fetch): the card did all that was asked.
// A warning (62 XX, 63 XX) is not.
bool status_word_success(uint8_t sw1, uint8_t sw2);

}  // namespace icrw::protocol
