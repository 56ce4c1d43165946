// What the status word SW1 SW2 at the end of an APDU response means.
//
// The APDU console of the workbench shows every response's last two bytes
// with their meaning. Exact words are looked up first, then the families
// whose second byte is a count or a number of tries.
#pragma once

#include <cstdint>
#include <string>

namespace icrw::ui {

// "success", "wrong length (Le): 04 bytes available", ...; never empty.
std::string status_word_explain(uint8_t sw1, uint8_t sw2);

// Whether a script of APDUs goes on after this status word: 90 00, and
// 61 XX (more data to fetch). A warning (62 XX, 63 XX) stops it too: the
// card did not do all that was asked.
bool status_word_success(uint8_t sw1, uint8_t sw2);

}  // namespace icrw::ui
