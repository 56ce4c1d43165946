// The card record that the wait for removal reads (core/card_track.h).
#include "core/card_track.h"

#include <cstring>

namespace icrw {

namespace {

namespace code = protocol::code;
namespace status = protocol::status;

constexpr std::size_t kSerialChars = kSerialTextSize - 1;
static_assert(kSerialChars == 2 * protocol::answer_field_size(code::kOpenCard, "serial"));

void forget_card(CardTrack& track) {
    std::memset(track.serial, 0, sizeof track.serial);
    track.cpu_session = false;
}

}  // namespace

void card_track_answer(CardTrack& track, const CardTrackRow& row, uint8_t status, std::string_view data_text) {
    // An open that finds no card means the card opened before is gone too.
    if (row.effect == CardEffect::opened && status == status::kNoCard) return forget_card(track);
    if (status != status::kOk) return;
    switch (row.effect) {
        case CardEffect::opened:
            forget_card(track);
            if (data_text.size() == kSerialChars) std::memcpy(track.serial, data_text.data(), kSerialChars);
            return;
        case CardEffect::closed:
        case CardEffect::cpu_session_ended: track.cpu_session = false; return;
        case CardEffect::cpu_session: track.cpu_session = true; return;
        case CardEffect::reader_closed: forget_card(track); return;
    }
}

}  // namespace icrw
