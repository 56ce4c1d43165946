// The card record that the wait for removal reads (core/card_track.h).
#include "core/card_track.h"

#include <cstring>

#include "protocol/catalogue.h"

namespace icrw {

namespace {

namespace code = protocol::code;
namespace status = protocol::status;

constexpr std::size_t kSerialChars = kSerialTextSize - 1;
static_assert(kSerialChars == 2 * protocol::answer_field_size(code::kOpenCard, "serial"));

// What a successful answer of a command says of the card.
enum class Effect { opened, closed, cpu_session, cpu_session_ended, reader_closed };

struct TrackRow {
    uint8_t code;
    Effect effect;
};

constexpr TrackRow kTrackRows[] = {
    {code::kOpenCard, Effect::opened},           {code::kOpenCardX, Effect::opened},
    {code::kCloseCard, Effect::closed},          {code::kProApdu, Effect::cpu_session},
    {code::kProBalance, Effect::cpu_session},    {code::kProDecrement, Effect::cpu_session},
    {code::kClosePro, Effect::cpu_session_ended}, {code::kCloseReader, Effect::reader_closed},
};

void forget_card(CardTrack& track) {
    std::memset(track.serial, 0, sizeof track.serial);
    track.cpu_session = false;
}

}  // namespace

void card_track_answer(CardTrack& track, uint8_t code, uint8_t status, std::string_view data_text) {
    const TrackRow* row = nullptr;
    for (const TrackRow& r : kTrackRows)
        if (r.code == code) row = &r;
    if (row == nullptr) return;
    // An open that finds no card means the card opened before is gone too.
    if (row->effect == Effect::opened && status == status::kNoCard) return forget_card(track);
    if (status != status::kOk) return;
    switch (row->effect) {
        case Effect::opened:
            forget_card(track);
            if (data_text.size() == kSerialChars) std::memcpy(track.serial, data_text.data(), kSerialChars);
            return;
        case Effect::closed:
        case Effect::cpu_session_ended: track.cpu_session = false; return;
        case Effect::cpu_session: track.cpu_session = true; return;
        case Effect::reader_closed: forget_card(track); return;
    }
}

}  // namespace icrw
