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

#include "protocol/catalogue.h"

namespace icrw {

// 5 serial bytes as hex text, and a NUL.
inline constexpr std::size_t kSerialTextSize = 11;

struct CardTrack {
    char serial[kSerialTextSize] = {};  // empty: no card opened
    bool cpu_session = false;
};

// What a successful answer of a command says of the card.
enum class CardEffect { opened, closed, cpu_session, cpu_session_ended, reader_closed };

struct CardTrackRow {
    uint8_t code;
    CardEffect effect;
};

inline constexpr CardTrackRow kCardTrackRows[] = {
    {protocol::code::kOpenCard, CardEffect::opened},
    {protocol::code::kOpenCardX, CardEffect::opened},
    {protocol::code::kCloseCard, CardEffect::closed},
    {protocol::code::kProApdu, CardEffect::cpu_session},
    {protocol::code::kProBalance, CardEffect::cpu_session},
    {protocol::code::kProDecrement, CardEffect::cpu_session},
    {protocol::code::kClosePro, CardEffect::cpu_session_ended},
    {protocol::code::kCloseReader, CardEffect::reader_closed},
};

// The row of a command byte, null for the commands that say nothing of the
// card (every block, file and purse command: the exchange's hot path asks
// this first, and goes on at once).
constexpr const CardTrackRow* card_track_row(uint8_t code) {
    for (const CardTrackRow& r : kCardTrackRows)
        if (r.code == code) return &r;
    return nullptr;
}

// Follows one validated answer of a command with a row: the answer's
// status byte and its data characters (hex text).
void card_track_answer(CardTrack& track, const CardTrackRow& row, uint8_t status, std::string_view data_text);

}  // namespace icrw
