// One reader and its two slots (see reader.h).
#include "ifd_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>


#include "apdu.h"
#include "driver_log.h"

namespace icrw::pcsc {

namespace {

// 3B 8F 80 01, then 15 historical bytes: category 80, tag 4F of length 0C,
// the registered application provider A0 00 00 03 06, card standard 03
// (ISO 14443 A part 3), card name 00 01 (1K memory), four bytes RFU; then
// TCK, the XOR of every byte from T0 on.
constexpr uint8_t kFieldAtr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                 0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
// The prefix 3B 8F 80 01 fills indexes 0 to 3, so the historical bytes start at 4. With the 15
// that the low half of T0 (8F) announces and the one TCK byte, 4 + 15 + 1 gives the 20 bytes of
// the array. An edit that changes the length stops the build here.
constexpr std::size_t kHistoricalOffset = 4;
constexpr std::size_t kHistoricalCount = 15;
static_assert(kHistoricalOffset + kHistoricalCount + 1 == sizeof kFieldAtr);

// A card that answered within this long is taken to be there: pcscd polls
// every 400 ms, so a card in use costs the line no polls at all.
constexpr auto kAnswerProvesPresence = std::chrono::seconds(1);
// A failed line is opened again by a poll at most this often: opening a
// silent reader takes the library's whole speed probe.
constexpr auto kReopenInterval = std::chrono::seconds(2);
// How long a removal learnt inside a command stays reported: pcscd asks
// for presence before each power action too, and its own poll (every
// 400 ms) must see the absence, or it never signals the card's return.
constexpr auto kRemovalShown = std::chrono::seconds(1);
// The block a presence probe reads: any block does, since an answer of any
// kind but "no card" shows the card is there.
constexpr int kProbeBlock = 0;
constexpr int kProbeMode = 0;
// The driver's trace folder, for the library's trace of each reader.
constexpr char kTraceVariable[] = "ICRW_IFD_TRACE";

// On entry *length is the room in the caller's buffer, on return the bytes written. Nothing is cut
// short: the 20-byte ATR into room for 10 copies nothing, sets the length to 0 and returns
// IFD_ERROR_INSUFFICIENT_BUFFER.
RESPONSECODE copy_out(std::span<const uint8_t> bytes, PUCHAR out, PDWORD length) {
    if (out == nullptr || length == nullptr) return IFD_COMMUNICATION_ERROR;
    if (bytes.size() > *length) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    *length = static_cast<DWORD>(bytes.size());
    return IFD_SUCCESS;
}

std::vector<uint8_t> one_byte(uint8_t value) { return {value}; }

}  // namespace

std::span<const uint8_t> field_atr() { return kFieldAtr; }
std::span<const uint8_t> field_historical_bytes() {
    return std::span<const uint8_t>(kFieldAtr).subspan(kHistoricalOffset, kHistoricalCount);
}

// Library calls work on the calling thread's session, and pcscd's threads differ from call to
// call, so the entries that talk to the reader run this first. A closed reader (-1) fails without
// asking the library.
bool Reader::use_session() const { return session_ >= 0 && session_use(session_); }

RESPONSECODE Reader::open(const std::string& device, int32_t port_number) {
    session_ = session_new();
    if (session_ < 0) {
        driver_log(LogLevel::error, "reader %d: no library session is free for %s", index_, device.c_str());
        return IFD_COMMUNICATION_ERROR;
    }
    device_ = device;
    port_number_ = port_number;
    session_use(session_);
    if (const char* folder = std::getenv(kTraceVariable); folder != nullptr && *folder != '\0') {
        const std::string path = std::string(folder) + "/reader" + std::to_string(index_) + ".trace";
        if (const std::string why = trace_start(path); !why.empty())
            driver_log(LogLevel::error, "reader %d: cannot trace to %s: %s", index_, path.c_str(), why.c_str());
    }
    if (reader_open(port_number_, device_) != Reply::ok) {
        driver_log(LogLevel::error, "reader %d: no reader answers on %s", index_, device.c_str());
        reader_close();
        trace_stop();
        session_free(session_);
        session_ = -1;
        return IFD_COMMUNICATION_ERROR;
    }
    driver_log(LogLevel::info, "reader %d: opened %s", index_, device.c_str());
    sam_look();
    return IFD_SUCCESS;
}

void Reader::close() {
    if (session_ < 0) return;
    if (use_session()) {
        if (field_.powered) end_card_session();
        // Before the port goes: the reader's key slots are overwritten.
        if (!line_lost_) storage_.clear();
        reader_close();
        trace_stop();
    }
    storage_.clear(StorageCard::Line::lost);
    session_free(session_);
    session_ = -1;
    field_ = {};
    sam_ = {};
    driver_log(LogLevel::info, "reader %d: closed %s", index_, device_.c_str());
}

RESPONSECODE Reader::line_failed(const char* during) {
    if (!line_lost_) driver_log(LogLevel::error, "reader %d: the line failed during %s", index_, during);
    line_lost_ = true;
    next_reopen_ = Clock::now() + kReopenInterval;
    field_ = {};
    sam_.powered = false;
    storage_.clear(StorageCard::Line::lost);
    return IFD_COMMUNICATION_ERROR;
}

bool Reader::reopen() {
    reader_close();
    if (reader_open(port_number_, device_) != Reply::ok) {
        next_reopen_ = Clock::now() + kReopenInterval;
        return false;
    }
    line_lost_ = false;
    driver_log(LogLevel::info, "reader %d: %s answers again", index_, device_.c_str());
    // The reader's key slots the lost line left as they were.
    storage_.clear();
    sam_look();
    return true;
}

// True at once while the line is good. After a failure at 10.0 s, polls before 12.0 s return false
// without touching the port, and the first one from then on tries it. A power-up calls reopen()
// directly and does not wait.
bool Reader::reopen_when_due() { return !line_lost_ || (Clock::now() >= next_reopen_ && reopen()); }

// Keys and authentication belong to the card that was in the field, so they go with it and the
// next card starts with none.
void Reader::card_removed() {
    if (field_.present) driver_log(LogLevel::debug, "reader %d: the card left the field", index_);
    field_ = {};
    storage_.clear();
}

// Power down: the CPU card's session ends, or the card is halted.
void Reader::end_card_session() {
    const Reply reply = field_.cpu_session ? pro_close() : card_close();
    field_.powered = false;
    field_.cpu_session = false;
    if (reply == Reply::line) {
        line_failed("power down");
        return;
    }
    storage_.clear();
}

RESPONSECODE Reader::presence(int slot) {
    if (!use_session()) return IFD_COMMUNICATION_ERROR;
    // This comes before the slot is looked at because both slots share the line: while it is down,
    // the SAM's remembered presence is not reported either.
    if (!reopen_when_due()) return IFD_COMMUNICATION_ERROR;
    if (slot == kSamSlot) return sam_.present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    return field_presence();
}

RESPONSECODE Reader::field_presence() {
    if (removal_.pending) {
        if (!removal_.reported || Clock::now() < removal_.shown_until) {
            removal_.reported = true;
            return IFD_ICC_NOT_PRESENT;
        }
        removal_ = {};
    }
    Reply reply;
    if (field_.powered) {
        if (Clock::now() - field_.last_answer < kAnswerProvesPresence) return IFD_ICC_PRESENT;
        Block block{};
        reply = block_read(kProbeMode, kProbeBlock, block);
        wipe(block.data(), block.size());
    } else {
        reply = card_open(field_.serial);
    }
    if (reply == Reply::line) return line_failed("a presence poll");
    // Any answer but "no card" comes from a card: refusals included.
    if (reply == Reply::no_card || (!field_.powered && reply != Reply::ok)) {
        card_removed();
        return IFD_ICC_NOT_PRESENT;
    }
    if (!field_.present) driver_log(LogLevel::debug, "reader %d: a card is in the field", index_);
    field_.present = true;
    field_.last_answer = Clock::now();
    return IFD_ICC_PRESENT;
}

// The length is set to 0 at once so that the early returns report no ATR, and the caller's room is
// put back just before the power-up that fills it. IFD_RESET takes the same path as IFD_POWER_UP:
// the old session ends, then a new one begins.
RESPONSECODE Reader::power(int slot, DWORD action, PUCHAR atr, PDWORD atr_length) {
    if (atr_length == nullptr) return IFD_COMMUNICATION_ERROR;
    const DWORD size = *atr_length;
    *atr_length = 0;
    if (action != IFD_POWER_UP && action != IFD_POWER_DOWN && action != IFD_RESET) return IFD_NOT_SUPPORTED;
    if (!use_session()) return IFD_COMMUNICATION_ERROR;
    if (slot == kSamSlot) {
        // Powering the SAM down is a matter of this flag alone, and nothing is sent. sam_transmit
        // refuses commands until sam_power_up has reset the SAM and set the flag again.
        sam_.powered = false;
        if (action == IFD_POWER_DOWN) return IFD_SUCCESS;
        if (line_lost_ && !reopen()) return IFD_COMMUNICATION_ERROR;
        *atr_length = size;
        return sam_power_up(atr, atr_length);
    }
    // A line that breaks while the old session ends sets line_lost_, so the test below reopens it
    // before the power-up goes on.
    if (field_.powered) end_card_session();
    if (action == IFD_POWER_DOWN) return IFD_SUCCESS;
    if (line_lost_ && !reopen()) return IFD_COMMUNICATION_ERROR;
    *atr_length = size;
    return field_power_up(atr, atr_length);
}

// The card is opened anew even if a poll has just done so. Keys from before are wiped, so a client
// has to load and authenticate again after each power-up. The ATR is the fixed one whatever card
// answered.
RESPONSECODE Reader::field_power_up(PUCHAR atr, PDWORD atr_length) {
    const Reply reply = card_open(field_.serial);
    if (reply == Reply::line) return line_failed("power up");
    if (reply != Reply::ok) {
        card_removed();
        *atr_length = 0;
        return IFD_ERROR_POWER_ACTION;
    }
    storage_.clear();
    field_.present = field_.powered = true;
    field_.cpu_session = false;
    field_.last_answer = Clock::now();
    driver_log(LogLevel::debug, "reader %d: the card is powered", index_);
    return copy_out(kFieldAtr, atr, atr_length);
}

bool Reader::sam_look() {
    const Reply reply = sam_atr(sam_.atr);
    // An answer that is empty or longer than MAX_ATR_SIZE counts as no SAM, since it could not be
    // handed to pcscd as an ATR.
    sam_.present = reply == Reply::ok && !sam_.atr.empty() && sam_.atr.size() <= MAX_ATR_SIZE;
    if (reply == Reply::line) line_failed("the SAM's reset");
    return sam_.present;
}

RESPONSECODE Reader::sam_power_up(PUCHAR atr, PDWORD atr_length) {
    if (!sam_look()) {
        *atr_length = 0;
        // sam_look() says only yes or no; line_lost_ tells a dead line from a SAM that did not
        // answer its reset.
        return line_lost_ ? IFD_COMMUNICATION_ERROR : IFD_ERROR_POWER_ACTION;
    }
    sam_.powered = true;
    return copy_out(sam_.atr, atr, atr_length);
}

// As in power(), the response length stays 0 on failure and the caller's room is restored just
// before copy_out. Both slots pass through here, so the session, the header check and the wiping
// of the answer are handled once.
RESPONSECODE Reader::transmit(int slot, std::span<const uint8_t> command, PUCHAR response, PDWORD response_length) {
    if (response_length == nullptr) return IFD_COMMUNICATION_ERROR;
    const DWORD size = *response_length;
    *response_length = 0;
    if (!use_session()) return IFD_COMMUNICATION_ERROR;
    std::vector<uint8_t> answer;
    RESPONSECODE code = IFD_SUCCESS;
    if (command.size() < kApduHeaderSize) {
        // A command without its header reaches neither card nor SAM.
        answer = apdu_response(sw::kWrongLength);
    } else {
        code = slot == kSamSlot ? sam_transmit(command, answer) : field_transmit(command, answer);
        // Only the four header bytes are logged, because the body of a command may carry a key.
        driver_log(LogLevel::debug, "reader %d slot %d: %02X %02X %02X %02X (%zu bytes) -> %s", index_, slot,
                   command[0], command[1], command[2], command[3], command.size(),
                   answer.size() >= 2 ? "answered" : "no answer");
    }
    if (code != IFD_SUCCESS) return code;
    *response_length = size;
    code = copy_out(answer, response, response_length);
    wipe(answer.data(), answer.size());
    return code;
}

RESPONSECODE Reader::field_transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response) {
    if (!field_.powered) return IFD_ICC_NOT_PRESENT;
    Reply reply = Reply::ok;
    if (command[0] == kStorageClass) {
        const CardIdentity card{field_.serial, field_historical_bytes()};
        switch (storage_.handle(command, card, response)) {
            case CardOutcome::answered: reply = Reply::ok; break;
            case CardOutcome::card_gone: reply = Reply::no_card; break;
            case CardOutcome::line_failed: reply = Reply::line; break;
        }
    } else if (command.size() > kMaxApduBytes) {
        response = apdu_response(sw::kWrongLength);
        return IFD_SUCCESS;
    } else {
        field_.cpu_session = true;
        reply = pro_apdu(command, response);
        // A CPU card always answers with a status word at least.
        if (reply == Reply::ok && response.size() < 2) reply = Reply::refused;
    }
    if (reply == Reply::line) {
        line_failed("a command to the card");
        // A debit whose outcome is unknown still answers, with its own
        // status word, so that the application does not repeat it blindly.
        return response.empty() ? IFD_COMMUNICATION_ERROR : IFD_SUCCESS;
    }
    if (reply == Reply::no_card) {
        card_removed();
        removal_ = {true, false, Clock::now() + kRemovalShown};
        // The storage commands answer 63 00 when the card left mid-way.
        return command[0] == kStorageClass ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    }
    field_.last_answer = Clock::now();
    return reply == Reply::ok ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE Reader::sam_transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response) {
    if (!sam_.powered) return IFD_ICC_NOT_PRESENT;
    if (command.size() > kMaxApduBytes) {
        response = apdu_response(sw::kWrongLength);
        return IFD_SUCCESS;
    }
    const Reply reply = sam_apdu(command, response);
    if (reply == Reply::line) return line_failed("a command to the SAM");
    // Fewer than two bytes cannot hold a status word, so such an answer is an error and not an
    // empty success.
    return reply == Reply::ok && response.size() >= 2 ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

// Values come from the remembered state, so a query sends nothing over the line. The ATR of an
// unpowered slot is an empty value with true; false is kept for tags that the slot does not have.
bool Reader::attribute(int slot, DWORD tag, std::vector<uint8_t>& value) {
    const bool sam = slot == kSamSlot;
    switch (tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            if (sam ? !sam_.powered : !field_.powered) value.clear();
            else if (sam) value = sam_.atr;
            else value.assign(std::begin(kFieldAtr), std::end(kFieldAtr));
            return true;
        // 0 no card, 2 a card in place (a card in the field, the SAM).
        case SCARD_ATTR_ICC_PRESENCE: value = one_byte((sam ? sam_.present : field_.present) ? 2 : 0); return true;
        case SCARD_ATTR_ICC_INTERFACE_STATUS: value = one_byte((sam ? sam_.powered : field_.powered) ? 1 : 0); return true;
        default: return false;
    }
}

}  // namespace icrw::pcsc
