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

}  // namespace icrw::ui
