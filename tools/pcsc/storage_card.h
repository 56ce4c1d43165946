// The storage-card commands of PC/SC (class FF) on the contactless slot:
// GET DATA, LOAD KEYS, GENERAL AUTHENTICATE and the older AUTHENTICATE,
// READ BINARY and UPDATE BINARY of one block; the reader's own commands
// (vendor_commands.h) go on from here.
//
// The reader proves a key only when it reads or writes a block with it: it
// has no authentication of its own. So LOAD KEYS keeps the key in one of
// the driver's volatile key slots; GENERAL AUTHENTICATE loads it into the
// reader for the block's sector and reads the sector's trailer with it,
// which every right key may read (the access conditions hide the parts
// that it may not): a read refused for authentication, or for any other
// reason, answers 63 00. Then, as on the card, that one sector is
// authenticated with that key type until the next authentication, and
// READ BINARY and UPDATE BINARY of its blocks use it; other blocks answer
// 69 82.
//
// The key slots live in memory only and are wiped by clear(): on power
// down, on removal of the card and on close. No key is logged. A key that
// GENERAL AUTHENTICATE loaded into the reader stays in the reader's own
// slot for its sector and key type, where anyone who opens the port after
// pcscd could use it: clear() overwrites every such slot with a key of
// zeros, and one the line did not let it overwrite is kept in mind for
// the next clear() once the line is back.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apdu.h"
#include "library.h"

namespace icrw::pcsc {

// The card in the field as its ATR and the reader present it.
struct CardIdentity {
    Serial serial{};
    std::span<const uint8_t> historical_bytes;
};

// What a command came to beyond its response: the card answered or left
// the field, or the line failed (there is no response then, but for a
// debit or credit whose outcome it leaves unknown: vendor_commands.h).
enum class CardOutcome { answered, card_gone, line_failed };

class StorageCard {
public:
    static constexpr std::size_t kKeySlots = 16;

    StorageCard() = default;
    ~StorageCard() { wipe_slots(); }
    StorageCard(const StorageCard&) = delete;
    StorageCard& operator=(const StorageCard&) = delete;

    // Carries out one command of class FF; `response` gets its data and
    // status word unless the line failed.
    CardOutcome handle(std::span<const uint8_t> apdu, const CardIdentity& card, std::vector<uint8_t>& response);

    // Wipes the key slots and ends the authentication; with the line up,
    // also the reader's slots that hold a key loaded through them.
    enum class Line { up, lost };
    void clear(Line line = Line::up);

private:
    struct Authenticated {
        int sector = -1;
        int mode = 0;
    };
    struct Result {
        CardOutcome outcome;
        std::vector<uint8_t> response;
    };
    using Handler = Result (StorageCard::*)(const CommandApdu&, const CardIdentity&);
    struct Row {
        uint8_t ins;
        Handler handle;
    };
    static const Row kCommands[];

    Result get_data(const CommandApdu& a, const CardIdentity& card);
    Result load_keys(const CommandApdu& a, const CardIdentity& card);
    Result general_authenticate(const CommandApdu& a, const CardIdentity& card);
    Result read_binary(const CommandApdu& a, const CardIdentity& card);
    Result update_binary(const CommandApdu& a, const CardIdentity& card);
    // The authentication both forms share: block, key type byte, key slot.
    Result authenticate(int block, uint8_t key_type, uint8_t key_number);
    Result authenticate_old_form(std::span<const uint8_t> apdu);
    // A block command's answer by the library's reply.
    Result block_outcome(Reply reply, std::vector<uint8_t> success);

    void wipe_slots();
    // Loads the key of zeros into each reader slot that holds a key, until
    // the line fails.
    void overwrite_reader_slots();

    std::array<std::optional<Key>, kKeySlots> slots_{};
    Authenticated authenticated_{};
    // The reader's slots holding a key loaded through this card: by key
    // mode (A, B), a bit per sector.
    std::array<std::bitset<protocol::kSectors>, 2> in_reader_{};
};

}  // namespace icrw::pcsc
