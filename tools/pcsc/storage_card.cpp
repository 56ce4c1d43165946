// The storage-card commands (see storage_card.h). Each handler tests its
// parameters in order (P1 and P2, then the lengths), and sends nothing to
// the reader when a test fails.
#include "storage_card.h"

#include <algorithm>

#include "protocol/access.h"
#include "protocol/catalogue.h"
#include "vendor_commands.h"

namespace icrw::pcsc {

namespace {

constexpr uint8_t kGetDataSerial = 0x00;
constexpr uint8_t kGetDataHistorical = 0x01;
constexpr uint8_t kVolatileKeys = 0x00;
// P1 of LOAD KEYS: the key structure; this bit asks for non-volatile memory.
constexpr uint8_t kNonVolatileKeys = 0x20;
constexpr uint8_t kAuthenticateVersion = 0x01;
constexpr std::size_t kAuthenticateDataSize = 5;
// FF 88 00 block key-type key-number: six bytes, no Lc.
constexpr std::size_t kOldAuthenticateSize = 6;
constexpr uint8_t kOldAuthenticate = 0x88;
constexpr uint8_t kKeyTypeA = 0x60;
constexpr uint8_t kKeyTypeB = 0x61;
// The two modes also index in_reader_, which has two rows, and bound the loop in
// overwrite_reader_slots, so they must stay 0 and 1.
constexpr int kKeyModeA = 0;
constexpr int kKeyModeB = 1;
using protocol::kBlocks;
using protocol::sector_of;

// A refusal still counts as answered: the card is there, and the status word carries the refusal.
CardOutcome outcome_of(Reply reply) {
    if (reply == Reply::line) return CardOutcome::line_failed;
    return reply == Reply::no_card ? CardOutcome::card_gone : CardOutcome::answered;
}

}  // namespace

// Rows are found by instruction, so their order is free. 0x88 has no row because handle() takes it
// before the APDU is split.
const StorageCard::Row StorageCard::kCommands[] = {
    {0xCA, &StorageCard::get_data},
    {0x82, &StorageCard::load_keys},
    {0x86, &StorageCard::general_authenticate},
    {0xB0, &StorageCard::read_binary},
    {0xD6, &StorageCard::update_binary},
};

// Tries the old authenticate form, then the table, then the reader's own instructions; what is
// left is answered as not supported. `response` is replaced on every path, so nothing of an
// earlier answer stays in it.
CardOutcome StorageCard::handle(std::span<const uint8_t> apdu, const CardIdentity& card,
                                std::vector<uint8_t>& response) {
    Result result{CardOutcome::answered, {}};
    // The old form has no Lc, so it must be caught before apdu_split: in FF 88 00 04 60 00 the
    // fifth byte is a key type, which a split by the usual layout would take for a length. The
    // size test comes first because apdu[1] is read here.
    if (apdu.size() >= kApduHeaderSize && apdu[1] == kOldAuthenticate) {
        result = authenticate_old_form(apdu);
    } else if (const std::optional<CommandApdu> a = apdu_split(apdu); !a) {
        result.response = apdu_response(sw::kWrongLength);
    } else {
        const Row* row = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Row& r) { return r.ins == a->ins; });
        if (row != std::end(kCommands)) {
            result = (this->*row->handle)(*a, card);
        } else if (is_vendor_instruction(a->ins)) {
            // The vendor commands get a copy of the authentication, with sector -1 when there is
            // none. They can use it but not change it.
            CommandResult vendor = vendor_command(*a, {authenticated_.sector, authenticated_.mode});
            result = {vendor.outcome, std::move(vendor.response)};
        } else {
            result = {CardOutcome::answered, apdu_response(sw::kNotSupported)};
        }
    }
    response = std::move(result.response);
    return result.outcome;
}

// With the line lost, in_reader_ keeps its bits, so a later call with the line up still knows
// which reader slots to overwrite.
void StorageCard::clear(Line line) {
    wipe_slots();
    if (line == Line::up) overwrite_reader_slots();
}

// Touches memory only and sends nothing, so the destructor can call it too. Each key's bytes are
// wiped before the optionals are reset, since a reset alone need not overwrite them. in_reader_ is
// left as it is, because the reader's copies are still there.
void StorageCard::wipe_slots() {
    for (std::optional<Key>& slot : slots_)
        if (slot) wipe(slot->data(), slot->size());
    slots_ = {};
    authenticated_ = {};
}

void StorageCard::overwrite_reader_slots() {
    static constexpr Key kNoKey{};
    for (int mode = kKeyModeA; mode <= kKeyModeB; ++mode)
        for (int sector = 0; sector < protocol::kSectors; ++sector) {
            if (!in_reader_[mode].test(sector)) continue;
            const Reply reply = key_load(mode, sector, kNoKey);
            // This slot's bit and those of the slots not yet reached stay set for the next
            // clear().
            if (reply == Reply::line) return;
            in_reader_[mode].reset(sector);
        }
}

StorageCard::Result StorageCard::get_data(const CommandApdu& a, const CardIdentity& card) {
    if (a.p2 != 0 || (a.p1 != kGetDataSerial && a.p1 != kGetDataHistorical))
        return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (!a.data.empty()) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    // Both answers come from the identity the caller passes in, so GET DATA sends nothing to the
    // reader.
    const std::span<const uint8_t> data = a.p1 == kGetDataSerial ? std::span<const uint8_t>(card.serial)
                                                                 : card.historical_bytes;
    return {CardOutcome::answered, apdu_read_response(data, a.le)};
}

// The keys live in the driver's memory alone: a request for non-volatile
// memory, a slot beyond the driver's and a key of another length each get
// the word PC/SC gives them.
StorageCard::Result StorageCard::load_keys(const CommandApdu& a, const CardIdentity&) {
    // The whole byte is compared, not the one bit: P1 20 gets this answer, while 21 falls to the
    // next test as a wrong parameter.
    if (a.p1 == kNonVolatileKeys) return {CardOutcome::answered, apdu_response(sw::kNoNonVolatileKeys)};
    if (a.p1 != kVolatileKeys) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (a.p2 >= kKeySlots) return {CardOutcome::answered, apdu_response(sw::kKeyNumberInvalid)};
    if (a.le) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    if (a.data.size() != kKeySize) return {CardOutcome::answered, apdu_response(sw::kKeyLengthWrong)};
    Key key{};
    std::copy(a.data.begin(), a.data.end(), key.begin());
    // Replaces any earlier key in the slot. A current authentication goes on, because block
    // commands name only a key mode and not this slot; the new key counts from the next
    // authentication that names it.
    slots_[a.p2] = key;
    wipe(key.data(), key.size());
    return {CardOutcome::answered, apdu_response(sw::kOk)};
}

// Data: version 01, block (two bytes), key type, key number.
StorageCard::Result StorageCard::general_authenticate(const CommandApdu& a, const CardIdentity&) {
    if (a.p1 != 0 || a.p2 != 0) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (a.data.size() != kAuthenticateDataSize || a.le) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    if (a.data[0] != kAuthenticateVersion) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    // Both block bytes are joined before the range test: 00 07 is block 7, and 01 00 is 256, not
    // block 0.
    return authenticate(a.data[1] << 8 | a.data[2], a.data[3], a.data[4]);
}

// The block stands in the P2 place as a single byte. After that both forms share the same tests
// and answers.
StorageCard::Result StorageCard::authenticate_old_form(std::span<const uint8_t> apdu) {
    if (apdu.size() != kOldAuthenticateSize) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    if (apdu[2] != 0) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    return authenticate(apdu[3], apdu[4], apdu[5]);
}

// A command refused by the tests at the top leaves the earlier authentication in force; only one
// that gets past them ends it.
StorageCard::Result StorageCard::authenticate(int block, uint8_t key_type, uint8_t key_number) {
    if (block >= kBlocks) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (key_type != kKeyTypeA && key_type != kKeyTypeB)
        return {CardOutcome::answered, apdu_response(sw::kKeyTypeNotKnown)};
    if (key_number >= kKeySlots) return {CardOutcome::answered, apdu_response(sw::kKeyNumberInvalid)};
    if (!slots_[key_number]) return {CardOutcome::answered, apdu_response(sw::kKeyNotUsable)};
    // A new authentication ends the last one, whatever its outcome.
    authenticated_ = {};
    const int mode = key_type == kKeyTypeA ? kKeyModeA : kKeyModeB;
    const int sector = sector_of(block);
    // Marked before the load, not after: if the line fails during key_load, the reader may already
    // hold the key, and clear() must still overwrite it.
    in_reader_[mode].set(sector);
    Reply reply = key_load(mode, sector, *slots_[key_number]);
    if (reply == Reply::ok) {
        Block trailer{};
        // This read is what proves the key. Its data is not wanted and is wiped at once.
        reply = block_read(mode, protocol::trailer_of(sector), trailer);
        wipe(trailer.data(), trailer.size());
    }
    if (reply == Reply::ok) authenticated_ = {sector, mode};
    const uint16_t status = reply == Reply::ok ? sw::kOk : sw::kFailed;
    return {outcome_of(reply), reply == Reply::line ? std::vector<uint8_t>{} : apdu_response(status)};
}

// `success` is used only for Reply::ok, so callers may build it before they know the reply. Losing
// the card or failing authentication also ends the authentication here, so later block commands
// are turned away without reaching the reader.
StorageCard::Result StorageCard::block_outcome(Reply reply, std::vector<uint8_t> success) {
    switch (reply) {
        case Reply::ok: return {CardOutcome::answered, std::move(success)};
        case Reply::line: return {CardOutcome::line_failed, {}};
        case Reply::no_card: authenticated_ = {}; return {CardOutcome::card_gone, apdu_response(sw::kFailed)};
        case Reply::refused: break;
    }
    // The reader tried the key again and the card refused it: the sector
    // is no longer authenticated.
    if (last_reply_was_auth_failure()) {
        authenticated_ = {};
        return {CardOutcome::answered, apdu_response(sw::kNotAuthenticated)};
    }
    return {CardOutcome::answered, apdu_response(sw::kFailed)};
}

StorageCard::Result StorageCard::read_binary(const CommandApdu& a, const CardIdentity&) {
    if (a.p1 != 0 || a.p2 >= kBlocks) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (!a.data.empty() || !a.le) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    // With no authentication the sector is -1, which matches no block's sector, so this one test
    // covers both cases.
    if (authenticated_.sector != sector_of(a.p2)) return {CardOutcome::answered, apdu_response(sw::kNotAuthenticated)};
    Block data{};
    const Reply reply = block_read(authenticated_.mode, a.p2, data);
    Result result = block_outcome(reply, apdu_read_response(data, a.le));
    // The response has its own copy of the data by now, so the local block can be wiped.
    wipe(data.data(), data.size());
    return result;
}

StorageCard::Result StorageCard::update_binary(const CommandApdu& a, const CardIdentity&) {
    if (a.p1 != 0 || a.p2 >= kBlocks) return {CardOutcome::answered, apdu_response(sw::kWrongParameter)};
    if (a.data.size() != kBlockSize || a.le) return {CardOutcome::answered, apdu_response(sw::kWrongLength)};
    if (authenticated_.sector != sector_of(a.p2)) return {CardOutcome::answered, apdu_response(sw::kNotAuthenticated)};
    Block data{};
    std::copy(a.data.begin(), a.data.end(), data.begin());
    // This answer stands only for a trailer whose access bits are inconsistent; nothing is written
    // then. Both writes below replace it.
    Result result{CardOutcome::answered, apdu_response(sw::kNotAllowed)};
    // The library checks only a trailer's length; access bytes that
    // disagree with their inverted copies would lock the sector for good.
    if (!protocol::is_trailer_block(a.p2))
        result = block_outcome(block_write(authenticated_.mode, a.p2, data), apdu_response(sw::kOk));
    else if (protocol::access_bits_consistent(data))
        result = block_outcome(trailer_write(authenticated_.mode, sector_of(a.p2), data), apdu_response(sw::kOk));
    // A trailer carries the sector's keys, so the copy is wiped whichever branch ran.
    wipe(data.data(), data.size());
    return result;
}

}  // namespace icrw::pcsc
