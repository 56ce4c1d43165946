// One configured reader: its library session and port, and its two slots,
// the contactless field (slot 0) and the SAM (slot 1).
//
// pcscd opens a channel for each slot with the same device; the first
// opens the port, the last closes it. Every call runs under the reader's
// lock (its slots share one line) and on the reader's session.
//
// Presence without disturbing a card in use: while the field's slot is not
// powered, a poll asks the reader to open a card; while it is powered, the
// driver sends no open (opening ends a CPU card's session) and takes any
// answer of the card within the last second as proof that it is there;
// only after a quiet second does a poll send a block read, which every
// card answers without a change of state and an empty field answers "no
// card". A removal that a command to the card learns is reported by the
// polls of the next second (at least one), even when the card is back by
// then. The SAM sits inside the reader: it is looked for when the reader
// is opened and at every power-up, and a poll costs the line nothing.
//
// A line that fails (no answer within the library's deadlines, a port that
// is gone) powers both slots down and wipes the keys; the reader is opened
// again at the next power-up, and by a poll at most every few seconds, so
// that a reader that answers again comes back by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ifd_interface.h"

#include "library.h"
#include "storage_card.h"

namespace icrw::pcsc {

inline constexpr int kFieldSlot = 0;
inline constexpr int kSamSlot = 1;
inline constexpr int kSlots = 2;

class Reader {
public:
    using Clock = std::chrono::steady_clock;

    explicit Reader(int index) : index_(index) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::mutex& mutex() { return mutex_; }

    // Opens the port through a new session (the first slot's channel):
    // COM port_number mapped to device, or its default device when device
    // is empty.
    RESPONSECODE open(const std::string& device, int32_t port_number);
    void close();
    bool is_open() const { return session_ >= 0; }
    const std::string& device() const { return device_; }

    RESPONSECODE presence(int slot);
    RESPONSECODE power(int slot, DWORD action, PUCHAR atr, PDWORD atr_length);
    RESPONSECODE transmit(int slot, std::span<const uint8_t> command, PUCHAR response, PDWORD response_length);
    // The value of an attribute of the slot; false for one it does not have.
    bool attribute(int slot, DWORD tag, std::vector<uint8_t>& value);

private:
    struct Field {
        bool present = false;
        bool powered = false;
        bool cpu_session = false;  // an APDU went to the CPU card since power-up
        Serial serial{};
        Clock::time_point last_answer{};
    };
    struct Sam {
        bool present = false;
        bool powered = false;
        std::vector<uint8_t> atr;
    };

    bool use_session() const;
    // The line failed: both slots are down and the keys wiped.
    RESPONSECODE line_failed(const char* during);
    // Opens the port again after a failed line; false while it cannot.
    bool reopen();
    bool reopen_when_due();
    void card_removed();
    void end_card_session();

    RESPONSECODE field_presence();
    RESPONSECODE field_power_up(PUCHAR atr, PDWORD atr_length);
    RESPONSECODE field_transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response);
    bool sam_look();
    RESPONSECODE sam_power_up(PUCHAR atr, PDWORD atr_length);
    RESPONSECODE sam_transmit(std::span<const uint8_t> command, std::vector<uint8_t>& response);

    const int index_;
    std::mutex mutex_;
    int32_t session_ = -1;
    int32_t port_number_ = 0;
    std::string device_;
    bool line_lost_ = false;
    // A removal learnt inside a transmit: a card back in the field before
    // the next poll would otherwise never show as gone, and pcscd would
    // signal no insertion. Presence reports it at least once and until
    // shown_until.
    struct Removal {
        bool pending = false;
        bool reported = false;
        Clock::time_point shown_until{};
    };
    Removal removal_;
    Clock::time_point next_reopen_{};
    Field field_;
    Sam sam_;
    StorageCard storage_;
};

// The ATR that PC/SC gives a contactless storage card of 1K memory, and
// its historical bytes.
std::span<const uint8_t> field_atr();
std::span<const uint8_t> field_historical_bytes();

}  // namespace icrw::pcsc
