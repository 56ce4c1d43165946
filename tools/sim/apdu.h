// The CPU card and the SAM: the few ISO 7816-4 commands they answer.
//
// A command APDU is CLA INS P1 P2 [Lc data] [Le]; every response ends with
// the two status bytes SW1 SW2 (90 00 for success). The CPU card holds one
// purse application, file 1001 under the master file 3F00:
//   00 A4 00 00 02 fid    SELECT by file identifier (3F00 or 1001)
//   00 84 00 00 Le        GET CHALLENGE, Le 4 or 8
//   80 5C 00 02 04        GET BALANCE (application selected): 4 bytes
//   80 54 00 00 04 amt    DEBIT (application selected): new balance;
//                         94 01 when the balance is too low
// Amounts and balances in APDUs are most significant byte first, as ISO
// card data are. The SAM answers SELECT of 3F00 and GET CHALLENGE.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/rng.h"

namespace sim {

// The state of one CPU card session, from activation to close.
struct ProSession {
    bool application_selected = false;
};

// Answers one APDU of the CPU card; a debit changes balance.
std::vector<uint8_t> pro_apdu(std::span<const uint8_t> apdu, ProSession& session, int32_t& balance, Rng& rng);

std::vector<uint8_t> sam_apdu(std::span<const uint8_t> apdu, Rng& rng);

// The SAM's answer to reset.
std::vector<uint8_t> sam_atr();

}  // namespace sim
