// What a session knows of the card its reader holds open, for the wait for
// a card to leave (card/waits.cpp): the serial number of the card opened
// last and whether that card is in a CPU-card session.
//
// The commands themselves keep no card state (the reader holds it); this
// record only follows the answers the road sees, so that the wait knows
// which card it waits for and which poll may reach the card without
// disturbing it: a CPU card in a session would lose that session to an
// open request, a memory card loses nothing to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace icrw {

// 5 serial bytes as hex text, and a NUL.
inline constexpr std::size_t kSerialTextSize = 11;

struct CardTrack {
    char serial[kSerialTextSize] = {};  // empty: no card opened
    bool cpu_session = false;
};

// Follows one validated answer: its request's command byte, the answer's
// status byte and its data characters (hex text).
void card_track_answer(CardTrack& track, uint8_t code, uint8_t status, std::string_view data_text);

}  // namespace icrw
