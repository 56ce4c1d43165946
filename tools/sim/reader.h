// The virtual reader: carries out one request and gives its answer.
//
// Every command byte the host library sends has a row in the command table
// of reader.cpp (its command byte, whether it needs a card), and a handler
// that works on the reader's own state (key slots, line speed, the card in
// its field, the SAM it holds) and on the card. Requests of the wrong size
// get status 82, unknown command bytes status 6E; card commands without an
// open card get status 00, "no card in the field". Names, data layouts,
// sizes and key bytes come from the protocol catalogue that the host
// library and the trace decoder read too.
//
// The frame protocol (resends, repeats) and fault injection sit one layer
// up, in Session; this layer knows requests and answers only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/catalogue.h"
#include "sim/access.h"
#include "sim/apdu.h"
#include "sim/card.h"
#include "sim/rng.h"

namespace sim {

// The status bytes the reader answers with, from the protocol catalogue.
namespace status {
using namespace icrw::protocol::status;
constexpr uint8_t kClockFailed = kMacError;
}  // namespace status

constexpr int32_t kDefaultSpeed = 115200;
// Key numbers 0..48; numbers 0..15 hold the keys of sectors 0..15.
constexpr std::size_t kKeySlots = ICRW_KEY_NUMBER_MAX + 1;
constexpr std::size_t kKeyModes = 2;

struct ReaderOptions {
    int32_t speed = kDefaultSpeed;
    bool card_present = true;
    bool clock_fail = false;
    // The access conditions are not enforced: every authenticated key may
    // do everything, as before they were modelled.
    bool lenient = false;
    // A trailer with access bits that do not match their inverted copies is
    // written and locks its sector, as on a real card (else it is refused).
    bool brick = false;
    // A SAM sits in the reader; without one the SAM commands answer 80.
    bool sam_present = true;
};

struct Answer {
    uint8_t status = status::kOk;
    std::vector<uint8_t> data;
};

struct Outcome {
    Answer answer;
    int32_t speed_after = 0;  // non-zero: switch the line to it after answering
};

class Reader {
public:
    Reader(const Card& card, ReaderOptions options);

    Outcome handle(uint8_t command, std::span<const uint8_t> data);

    int32_t speed() const { return speed_; }
    void set_speed(int32_t speed) { speed_ = speed; }
    const Card& card() const { return card_; }
    // True once after the commands that changed the card since the last call.
    bool take_card_changed();

    // The card leaves the field (an open card is lost with it) or another
    // arrives; card() keeps the last card either way.
    void card_remove();
    void card_insert(const Card& card);
    bool card_in_field() const { return card_present_; }
    bool card_open() const { return card_present_ && card_open_; }

    // Called with the changed card before a command that changed it is
    // answered; false (with a reason) undoes the change, and the command
    // answers its failure status 80: the host never hears of a change
    // that was not kept.
    using Keeper = std::function<bool(const Card& card, std::string& error)>;
    void set_keeper(Keeper keeper) { keeper_ = std::move(keeper); }

    // What the last request did that the log should say beyond its answer
    // (a refused trailer, a change not kept); "" when nothing.
    std::string take_note() { return std::exchange(note_, std::string()); }

    // One line for the log, key bytes masked: "read-block mode=00 block=05".
    static std::string describe_request(uint8_t command, std::span<const uint8_t> data);
    static std::string describe_answer(uint8_t command, std::span<const uint8_t> request, const Answer& answer);

    // Where keys lie in a request's data, or in the answer's data (of
    // answer_size bytes) to that request, so that the log shows neither:
    // ranges of the data, the BCC after them included when a key is there.
    struct ByteRange {
        std::size_t offset;
        std::size_t count;
    };
    static std::vector<ByteRange> request_secrets(uint8_t command, std::span<const uint8_t> data);
    static std::vector<ByteRange> answer_secrets(uint8_t command, std::span<const uint8_t> request,
                                                 std::size_t answer_size);

private:
    using Handler = Answer (Reader::*)(std::span<const uint8_t>);
    // One row of the command table: the command byte, whose catalogue row
    // gives its name, data layouts and data length (kVariableSize when the
    // handler checks it), whether it addresses the card, and its handler.
    struct CommandRow {
        uint8_t code;
        bool needs_card;
        Handler handle;
    };
    static const CommandRow kCommands[];
    static const CommandRow* command_find(uint8_t code);

public:
    // The command bytes the reader carries out, for tests that hold the
    // table against the catalogue.
    static std::vector<uint8_t> command_codes();

private:

    // The handlers, one per row of the command table.
    Answer clock_set(std::span<const uint8_t> d);
    Answer close_reader(std::span<const uint8_t> d);
    Answer line_speed(std::span<const uint8_t> d);
    Answer reader_info(std::span<const uint8_t> d);
    Answer buzzer(std::span<const uint8_t> d);
    Answer open_card(std::span<const uint8_t> d);
    Answer close_card(std::span<const uint8_t> d);
    Answer load_key(std::span<const uint8_t> d);
    Answer read_block(std::span<const uint8_t> d);
    Answer write_block(std::span<const uint8_t> d);
    Answer select_application(std::span<const uint8_t> d);
    Answer write_file(std::span<const uint8_t> d);
    Answer write_file_x(std::span<const uint8_t> d);
    Answer read_file(std::span<const uint8_t> d);
    Answer read_file_x(std::span<const uint8_t> d);
    Answer value_decrement(std::span<const uint8_t> d);
    Answer value_increment(std::span<const uint8_t> d);
    Answer purse_decrement(std::span<const uint8_t> d);
    Answer purse_decrement_file(std::span<const uint8_t> d);
    Answer purse_check(std::span<const uint8_t> d);
    Answer purse_check_file(std::span<const uint8_t> d);
    Answer purse_restore(std::span<const uint8_t> d);
    Answer purse_restore_file(std::span<const uint8_t> d);
    Answer pro_debit(std::span<const uint8_t> d);
    Answer pro_balance(std::span<const uint8_t> d);
    Answer pro_command(std::span<const uint8_t> d);
    Answer pro_close(std::span<const uint8_t> d);
    Answer sam_command(std::span<const uint8_t> d);
    Answer sam_reset(std::span<const uint8_t> d);


    // A purse: its value block and the backup block a debit saves it to.
    struct Purse {
        uint8_t status = status::kOk;  // kOk when found and authenticated
        int mode = kKeyModeA;
        int value_block = 0;
        int backup_block = 0;
    };

    bool authenticate(int mode, int sector) const;
    // Authentication and the block's access conditions for op: kOk,
    // kAuthFailed or kFailed.
    uint8_t data_access(int mode, int block, DataAccess op) const;
    std::optional<Conditions> sector_conditions(int sector) const;
    Answer read_trailer(int mode, int block);
    Answer write_trailer(int mode, int block, std::span<const uint8_t> data);
    // A file of the directory, authenticated with key A of its sectors.
    FileLocation file_open(uint16_t application, uint16_t file, uint8_t& failure) const;
    // Key A of the file table's sector and op on blocks first..first+count-1.
    uint8_t file_access(const FileLocation& where, std::size_t first, std::size_t count, DataAccess op) const;
    uint8_t purse_access(const Purse& purse, DataAccess op, int block) const;
    Answer write_file_with(std::span<const uint8_t> d, std::size_t file_id_size);
    Answer read_file_with(std::span<const uint8_t> d, std::size_t file_id_size);
    Answer value_change(std::span<const uint8_t> d, bool increase);
    Purse purse_by_sector(std::span<const uint8_t> d) const;
    Purse purse_by_file(std::span<const uint8_t> d) const;
    Answer purse_decrement_at(const Purse& purse, int32_t amount);
    Answer purse_check_at(const Purse& purse, uint8_t option) const;
    Answer purse_restore_at(const Purse& purse, uint8_t option);

    Card card_;
    ReaderOptions options_;
    int32_t speed_;
    bool card_present_;
    bool card_open_ = false;
    Keeper keeper_;
    std::string note_;
    bool card_changed_ = false;
    int32_t pending_speed_ = 0;
    std::array<std::array<std::optional<Key>, kKeySlots>, kKeyModes> slots_{};
    ProSession pro_;
    Rng rng_;
};

}  // namespace sim
