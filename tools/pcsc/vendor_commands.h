// The reader's own commands through PC/SC: pseudo-APDUs of class FF with
// instructions F0 to F8 on the field's slot, carried out with the library's
// reader, directory, file and purse functions.
//
//   F0 reader information     F1 buzzer              F2 select application
//   F3 read file              F4 write file          F5 purse check
//   F6 purse debit            F7 credit              F8 purse restore
//
// The instructions lie apart from every one PC/SC gives class FF (20, 82,
// 86, 88, B0, C2, CA, D6), so no application's command is taken for one.
// Every command is checked whole (P1 and P2, then the lengths) before the
// library is called, and the library's own argument tests stand behind
// that: a refused command sends nothing. The status words come from one
// table of the reader's status bytes (docs/pcsc.md has it).
//
// A debit or credit whose answer is lost (the line failed, or every answer
// came back damaged) may or may not have changed the card: it answers
// 6F 01, never 90 00 and never a plain failure, and the application must
// read the value again before it tries anything more.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "apdu.h"
#include "storage_card.h"

namespace icrw::pcsc {

// The sector that GENERAL AUTHENTICATE proved a key for, and the key type
// (sector -1: none): the purse commands by sector use its key.
struct SectorKey {
    int sector = -1;
    int mode = 0;
};

struct CommandResult {
    CardOutcome outcome = CardOutcome::answered;
    // The response; after a failed line it holds 6F 01 for a debit or
    // credit and is empty otherwise.
    std::vector<uint8_t> response;
};

// True for an instruction of the reader's own commands.
bool is_vendor_instruction(uint8_t ins);

// Carries out one of the reader's own commands (is_vendor_instruction).
CommandResult vendor_command(const CommandApdu& a, const SectorKey& key);

}  // namespace icrw::pcsc
