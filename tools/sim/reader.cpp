// The virtual reader's commands (see reader.h). The table below lists the
// commands it carries out; what each request and answer holds comes from
// the protocol catalogue, and each handler follows the card model written
// down in docs/simulator.md.
#include "sim/reader.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "protocol/apdu.h"
#include "protocol/bytes.h"
#include "sim/hex.h"

namespace sim {

namespace {

using Bytes = std::span<const uint8_t>;
namespace protocol = icrw::protocol;
namespace code = protocol::code;
using protocol::be16;
using protocol::be32;
using protocol::le32;

// Six bytes of reader information: "ICRW", firmware version 1.0.
constexpr uint8_t kReaderInfo[] = {'I', 'C', 'R', 'W', 0x01, 0x00};
constexpr std::size_t kClockSize = protocol::request_field_size(code::kClockSet, "clock");
using protocol::kApduHeaderSize;
constexpr std::size_t kApplicationIdSize = protocol::request_field_size(code::kSelectApplication, "application");
// The most blocks one answer frame carries (15 × 16 bytes of 254).
constexpr std::size_t kMaxReadBlocks = 15;
constexpr uint16_t kProPurseApplication = 0x1001;

Answer fail(uint8_t status) { return {status, {}}; }
Answer ok(std::vector<uint8_t> data = {}) { return {status::kOk, std::move(data)}; }

std::vector<uint8_t> le32_bytes(int32_t value) {
    const auto bytes = protocol::le32_bytes(static_cast<uint32_t>(value));
    return {bytes.begin(), bytes.end()};
}

int bcd_value(uint8_t b) { return (b >> 4) > 9 || (b & 0x0F) > 9 ? -1 : (b >> 4) * 10 + (b & 0x0F); }

// Clock bytes: century, year, month, day, hour, minute, second, in BCD.
bool clock_valid(Bytes d) {
    struct Range { int low, high; };
    constexpr Range kRanges[kClockSize] = {{0, 99}, {0, 99}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59}};
    for (std::size_t i = 0; i < kClockSize; ++i) {
        const int v = bcd_value(d[i]);
        if (v < kRanges[i].low || v > kRanges[i].high) return false;
    }
    return true;
}

uint8_t lookup_status(Lookup result) {
    switch (result) {
        case Lookup::ok: return status::kOk;
        case Lookup::gpb_invalid: return status::kGpbInvalid;
        case Lookup::directory_invalid: return status::kDirectoryInvalid;
        // The file commands' message groups have no "not found" row: their
        // failure status gives the host the file command's own message.
        case Lookup::application_missing:
        case Lookup::file_missing: return status::kFailed;
    }
    return status::kFailed;
}

Block& block_at(Card& card, int b) { return card.blocks[static_cast<std::size_t>(b)]; }
const Block& block_at(const Card& card, int b) { return card.blocks[static_cast<std::size_t>(b)]; }

// " name=HEX" for each field of a catalogue layout such as "mode block
// data:16"; secret fields show as stars.
std::string layout_format(std::string_view layout, Bytes data) {
    std::string out;
    std::size_t pos = 0;
    for (protocol::LayoutField field; pos < data.size() && protocol::layout_next(layout, field);) {
        const std::size_t count = field.rest ? data.size() - pos : std::min(field.size, data.size() - pos);
        out += ' ';
        out += field.name;
        out += '=';
        out += field.secret ? std::string(2 * count, '*') : hex_text(data.subspan(pos, count), '\0');
        pos += count;
    }
    if (pos < data.size()) out += " extra=" + hex_text(data.subspan(pos), '\0');
    return out;
}

// Secret ranges as the log masks them: the BCC that follows data_size
// bytes of data is masked whenever a range lies within them.
std::vector<Reader::ByteRange> log_ranges(const protocol::SecretRanges& secrets, std::size_t data_size) {
    std::vector<Reader::ByteRange> ranges;
    for (const protocol::ByteRange& r : secrets.ranges)
        if (r.count != 0) ranges.push_back({r.offset, r.count});
    if (secrets.within(data_size)) ranges.push_back({data_size, 1});
    return ranges;
}

}  // namespace

// clang-format off
const Reader::CommandRow Reader::kCommands[] = {
    {code::kClockSet,            false, &Reader::clock_set},
    {code::kCloseReader,         false, &Reader::close_reader},
    {code::kLineSpeed,           false, &Reader::line_speed},
    {code::kReaderInfo,          false, &Reader::reader_info},
    {code::kBeep,                false, &Reader::buzzer},
    {code::kOpenCard,            false, &Reader::open_card},
    {code::kOpenCardX,           false, &Reader::open_card},
    {code::kCloseCard,           true,  &Reader::close_card},
    {code::kLoadKey,             false, &Reader::load_key},
    {code::kReadBlock,           true,  &Reader::read_block},
    {code::kWriteBlock,          true,  &Reader::write_block},
    {code::kSelectApplication,   true,  &Reader::select_application},
    {code::kWriteFile,           true,  &Reader::write_file},
    {code::kWriteFileX,          true,  &Reader::write_file_x},
    {code::kReadFile,            true,  &Reader::read_file},
    {code::kReadFileX,           true,  &Reader::read_file_x},
    {code::kDecrement,           true,  &Reader::value_decrement},
    {code::kIncrement,           true,  &Reader::value_increment},
    {code::kDecrementPurse,      true,  &Reader::purse_decrement},
    {code::kDecrementPurseFile,  true,  &Reader::purse_decrement_file},
    {code::kCheckPurse,          true,  &Reader::purse_check},
    {code::kCheckPurseFile,      true,  &Reader::purse_check_file},
    {code::kRestorePurse,        true,  &Reader::purse_restore},
    {code::kRestorePurseFile,    true,  &Reader::purse_restore_file},
    {code::kProDecrement,        true,  &Reader::pro_debit},
    {code::kProBalance,          true,  &Reader::pro_balance},
    {code::kProApdu,             true,  &Reader::pro_command},
    {code::kClosePro,            true,  &Reader::pro_close},
    {code::kSamApdu,             false, &Reader::sam_command},
    {code::kSamReset,            false, &Reader::sam_reset},
};
// clang-format on

const Reader::CommandRow* Reader::command_find(uint8_t code) {
    for (const CommandRow& row : kCommands)
        if (row.code == code) return &row;
    return nullptr;
}

std::vector<uint8_t> Reader::command_codes() {
    std::vector<uint8_t> codes;
    for (const CommandRow& row : kCommands) codes.push_back(row.code);
    return codes;
}

namespace {

bool size_fits(const protocol::Command& command, std::size_t size) {
    return command.request_size == protocol::kVariableSize || size == static_cast<std::size_t>(command.request_size);
}

}  // namespace

Reader::Reader(const Card& card, ReaderOptions options)
    : card_(card), options_(options), speed_(options.speed), card_present_(options.card_present) {}

Outcome Reader::handle(uint8_t command, Bytes data) {
    const CommandRow* row = command_find(command);
    const protocol::Command* entry = protocol::find_command(command);
    if (row == nullptr || entry == nullptr) return {fail(status::kCommandError), 0};
    if (!size_fits(*entry, data.size())) return {fail(status::kLengthError), 0};
    if (row->needs_card && !card_open()) return {fail(status::kNoCard), 0};
    // Comparing the card before and after, rather than trusting every
    // handler to flag its writes, keeps the saved image exact.
    const Card before = card_;
    pending_speed_ = 0;
    Outcome outcome{(this->*row->handle)(data), pending_speed_};
    if (card_.blocks == before.blocks && card_.pro_balance == before.pro_balance) return outcome;
    std::string error;
    if (keeper_ && !keeper_(card_, error)) {
        // Undone whole, so that no half of an operation stays behind.
        card_ = before;
        outcome.answer = fail(status::kFailed);
        note_ = "change not kept (" + error + "): undone, answered 80";
        return outcome;
    }
    card_changed_ = true;
    return outcome;
}

bool Reader::take_card_changed() { return std::exchange(card_changed_, false); }

void Reader::card_remove() {
    card_present_ = false;
    card_open_ = false;
    pro_ = {};
}

void Reader::card_insert(const Card& card) {
    card_ = card;
    card_present_ = true;
    card_open_ = false;
    pro_ = {};
}

std::string Reader::describe_request(uint8_t command, Bytes data) {
    const protocol::Command* entry = protocol::find_command(command);
    if (entry == nullptr) return "unknown command " + hex_text(Bytes{&command, 1}) + layout_format("data:*", data);
    std::string text = entry->name + layout_format(protocol::request_layout(*entry, data), data);
    if (!size_fits(*entry, data.size())) text += " (wrong length)";
    return text;
}

std::string Reader::describe_answer(uint8_t command, Bytes request, const Answer& answer) {
    std::string text = "status " + hex_text(Bytes{&answer.status, 1});
    if (answer.data.empty()) return text;
    const protocol::Command* entry = protocol::find_command(command);
    const std::string_view layout = entry != nullptr ? protocol::answer_layout(*entry, request) : std::string_view{};
    return text + layout_format(layout.empty() ? "data:*" : layout, answer.data);
}

std::vector<Reader::ByteRange> Reader::request_secrets(uint8_t command, Bytes data) {
    return log_ranges(protocol::secrets_of(command, data).request, data.size());
}

std::vector<Reader::ByteRange> Reader::answer_secrets(uint8_t command, Bytes request, std::size_t answer_size) {
    return log_ranges(protocol::secrets_of(command, request).answer, answer_size);
}

// --- reader ---------------------------------------------------------------

Answer Reader::clock_set(Bytes d) {
    if (options_.clock_fail || !clock_valid(d)) return fail(status::kClockFailed);
    return ok();
}

Answer Reader::close_reader(Bytes) { return ok(); }

Answer Reader::line_speed(Bytes d) {
    const protocol::LineSpeed* speed = protocol::line_speed_of_code(d[0]);
    if (speed == nullptr) return fail(status::kFailed);
    pending_speed_ = speed->bits_per_second;
    return ok();
}

Answer Reader::reader_info(Bytes) { return ok({std::begin(kReaderInfo), std::end(kReaderInfo)}); }

Answer Reader::buzzer(Bytes) { return ok(); }

// Any of the open requests selects the card if one is in the field.
Answer Reader::open_card(Bytes) {
    if (!card_present_) return fail(status::kNoCard);
    card_open_ = true;
    pro_ = {};
    const auto serial = card_serial(card_);
    return ok({serial.begin(), serial.end()});
}

Answer Reader::close_card(Bytes) {
    card_open_ = false;
    pro_ = {};
    return ok();
}

Answer Reader::load_key(Bytes d) {
    if (d[0] >= kKeyModes || d[1] >= kKeySlots) return fail(status::kFailed);
    Key key{};
    std::copy_n(d.begin() + 2, kKeySize, key.begin());
    slots_[d[0]][d[1]] = key;
    return ok();
}

// --- blocks ---------------------------------------------------------------

std::optional<Conditions> Reader::sector_conditions(int sector) const {
    const protocol::DecodedAccess access =
        protocol::access_decode(block_at(card_, trailer_of(sector)).data() + protocol::kAccessOffset);
    if (!access.valid) return std::nullopt;
    return access.conditions;
}

// The key in the slot must be the sector's; a key B that the sector's
// conditions make readable is data, and the card refuses it as a key.
bool Reader::authenticate(int mode, int sector) const {
    const std::optional<Key>& slot = slots_[static_cast<std::size_t>(mode)][static_cast<std::size_t>(sector)];
    if (!slot.has_value() || *slot != card_key(card_, sector, mode)) return false;
    if (options_.lenient || mode != kKeyModeB) return true;
    const std::optional<Conditions> c = sector_conditions(sector);
    return !c || !key_b_readable((*c)[kBlocksPerSector - 1]);
}

uint8_t Reader::data_access(int mode, int b, DataAccess op) const {
    if (!authenticate(mode, sector_of(b))) return status::kAuthFailed;
    if (options_.lenient) return status::kOk;
    // Malformed access bits lock the sector: nothing is allowed.
    const std::optional<Conditions> c = sector_conditions(sector_of(b));
    if (!c || !data_allowed((*c)[static_cast<std::size_t>(b % kBlocksPerSector)], op, mode)) return status::kFailed;
    return status::kOk;
}

Answer Reader::read_block(Bytes d) {
    const int mode = d[0], b = d[1];
    if (mode >= static_cast<int>(kKeyModes) || b >= kBlocks) return fail(status::kFailed);
    if (is_trailer_block(b)) return read_trailer(mode, b);
    if (const uint8_t s = data_access(mode, b, DataAccess::read); s != status::kOk) return fail(s);
    const Block& data = block_at(card_, b);
    return ok({data.begin(), data.end()});
}

// The parts of the trailer, by their bytes: key A, the access bits with
// the GPB, key B.
namespace {
struct PartBytes {
    TrailerPart part;
    std::size_t offset, count;
};
constexpr PartBytes kTrailerParts[] = {
    {TrailerPart::key_a, kKeyAOffset, kKeySize},
    {TrailerPart::access_bits, protocol::kAccessOffset, kKeyBOffset - protocol::kAccessOffset},
    {TrailerPart::key_b, kKeyBOffset, kKeySize},
};
}  // namespace

// Key A never leaves a card, and a part the key may not read reads as
// zeros.
Answer Reader::read_trailer(int mode, int b) {
    if (!authenticate(mode, sector_of(b))) return fail(status::kAuthFailed);
    Block data = block_at(card_, b);
    const std::optional<Conditions> c = sector_conditions(sector_of(b));
    if (!options_.lenient && !c) return fail(status::kFailed);
    for (const PartBytes& p : kTrailerParts) {
        const bool readable = options_.lenient ? p.part != TrailerPart::key_a
                                               : trailer_read_allowed((*c)[kBlocksPerSector - 1], p.part, mode);
        if (!readable) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(p.offset), p.count, uint8_t{0});
    }
    return ok({data.begin(), data.end()});
}

// A trailer write is how a sector's keys change (the host's write-key). It
// is refused whole when it would change a part the key may not write, and
// when its access bits do not match their inverted copies: a real card
// would take them and lock the sector for good (--brick does that too).
Answer Reader::write_trailer(int mode, int b, Bytes data) {
    const int sector = sector_of(b);
    if (!authenticate(mode, sector)) return fail(status::kAuthFailed);
    Block& trailer = block_at(card_, b);
    if (!options_.lenient) {
        const std::optional<Conditions> c = sector_conditions(sector);
        if (!c) return fail(status::kFailed);
        for (const PartBytes& p : kTrailerParts) {
            const bool changes = !std::equal(data.begin() + static_cast<std::ptrdiff_t>(p.offset),
                                             data.begin() + static_cast<std::ptrdiff_t>(p.offset + p.count),
                                             trailer.begin() + static_cast<std::ptrdiff_t>(p.offset));
            if (changes && !trailer_write_allowed((*c)[kBlocksPerSector - 1], p.part, mode))
                return fail(status::kFailed);
        }
        if (!protocol::access_bits_consistent(data.first<kBlockSize>())) {
            const std::string bits = hex_text(data.subspan(protocol::kAccessOffset, protocol::kAccessBytes));
            const std::string where = "sector " + std::to_string(sector);
            if (!options_.brick) {
                note_ = "trailer write refused: access bits " + bits +
                        " do not match their inverted copies; it would have locked " + where + " of a real card for good";
                return fail(status::kFailed);
            }
            note_ = "access bits " + bits + " do not match their inverted copies: " + where + " is locked for good";
        }
    }
    std::copy_n(data.begin(), kBlockSize, trailer.begin());
    return ok();
}

Answer Reader::write_block(Bytes d) {
    const int mode = d[0], b = d[1];
    // Block 0, the manufacturer block with the serial number, is read-only.
    if (mode >= static_cast<int>(kKeyModes) || b >= kBlocks || b == 0) return fail(status::kFailed);
    if (is_trailer_block(b)) return write_trailer(mode, b, d.subspan(2));
    if (const uint8_t s = data_access(mode, b, DataAccess::write); s != status::kOk) return fail(s);
    std::copy_n(d.begin() + 2, kBlockSize, block_at(card_, b).begin());
    return ok();
}

// --- application directory and files --------------------------------------

Answer Reader::select_application(Bytes d) {
    if (d.size() != 0 && d.size() != kApplicationIdSize) return fail(status::kLengthError);
    if (directory_check(card_) != Lookup::ok) return fail(status::kSelectFailed);
    if (d.size() == kApplicationIdSize && !directory_has(card_, be16(d.data()))) return fail(status::kSelectFailed);
    return ok();
}

FileLocation Reader::file_open(uint16_t application, uint16_t file, uint8_t& failure) const {
    FileLocation where = file_find(card_, application, file);
    failure = lookup_status(where.result);
    return where;
}

// The reader reads the file table with key A of its sector, then does op
// to the file blocks first..first+count-1 with key A of theirs.
uint8_t Reader::file_access(const FileLocation& where, std::size_t first, std::size_t count, DataAccess op) const {
    if (const uint8_t s = data_access(kKeyModeA, where.table_block, DataAccess::read); s != status::kOk) return s;
    for (std::size_t i = first; i < first + count; ++i)
        if (const uint8_t s = data_access(kKeyModeA, where.blocks[i], op); s != status::kOk) return s;
    return status::kOk;
}

// application (2), file (1 or 2), block, byte within block, count, data.
Answer Reader::write_file_with(Bytes d, std::size_t file_id_size) {
    const std::size_t header = kApplicationIdSize + file_id_size + 3;
    if (d.size() < header || d.size() != header + d[header - 1]) return fail(status::kLengthError);
    const uint16_t file = file_id_size == 1 ? d[2] : be16(d.data() + 2);
    uint8_t failure = status::kOk;
    const FileLocation where = file_open(be16(d.data()), file, failure);
    if (failure != status::kOk) return fail(failure);
    const std::size_t offset = std::size_t{d[header - 3]} * kBlockSize + d[header - 2];
    const std::size_t count = d[header - 1];
    if (offset + count > where.blocks.size() * kBlockSize) return fail(status::kLengthError);
    const std::size_t first = offset / kBlockSize;
    const std::size_t blocks = count == 0 ? 0 : (offset + count - 1) / kBlockSize - first + 1;
    if (const uint8_t s = file_access(where, first, blocks, DataAccess::write); s != status::kOk) return fail(s);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = offset + i;
        block_at(card_, where.blocks[at / kBlockSize])[at % kBlockSize] = d[header + i];
    }
    return ok();
}

// application (2), file (1 or 2), first block, number of blocks.
Answer Reader::read_file_with(Bytes d, std::size_t file_id_size) {
    const uint16_t file = file_id_size == 1 ? d[2] : be16(d.data() + 2);
    const std::size_t first = d[d.size() - 2];
    const std::size_t count = d[d.size() - 1];
    if (count > kMaxReadBlocks) return fail(status::kLengthError);
    uint8_t failure = status::kOk;
    const FileLocation where = file_open(be16(d.data()), file, failure);
    if (failure != status::kOk) return fail(failure);
    if (first + count > where.blocks.size()) return fail(status::kLengthError);
    if (const uint8_t s = file_access(where, first, count, DataAccess::read); s != status::kOk) return fail(s);
    std::vector<uint8_t> data;
    for (std::size_t i = first; i < first + count; ++i) {
        const Block& b = block_at(card_, where.blocks[i]);
        data.insert(data.end(), b.begin(), b.end());
    }
    return ok(std::move(data));
}

Answer Reader::write_file(Bytes d) { return write_file_with(d, 1); }
Answer Reader::write_file_x(Bytes d) { return write_file_with(d, 2); }
Answer Reader::read_file(Bytes d) { return read_file_with(d, 1); }
Answer Reader::read_file_x(Bytes d) { return read_file_with(d, 2); }

// --- values and purses ----------------------------------------------------

// application (2), file (1), amount (4, least significant first): the value
// block that starts the file changes in place.
Answer Reader::value_change(Bytes d, bool increase) {
    uint8_t failure = status::kOk;
    const FileLocation where = file_open(be16(d.data()), d[2], failure);
    if (failure != status::kOk) return fail(failure);
    const DataAccess op = increase ? DataAccess::increment : DataAccess::decrement;
    if (const uint8_t s = file_access(where, 0, 1, op); s != status::kOk) return fail(s);
    const int b = where.blocks[0];
    const std::optional<int32_t> value = value_decode(block_at(card_, b));
    if (!value) return fail(status::kPurseFormat);
    const uint32_t amount = le32(d.data() + 3);
    constexpr auto kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (amount > kMax) return fail(status::kPurseFailed);
    const int64_t next = int64_t{*value} + (increase ? int64_t{amount} : -int64_t{amount});
    if (next < 0) return fail(status::kPurseShort);
    if (next > int64_t{kMax}) return fail(status::kPurseFailed);
    block_at(card_, b) = value_with(block_at(card_, b), static_cast<int32_t>(next), static_cast<uint8_t>(b));
    return ok(le32_bytes(static_cast<int32_t>(next)));
}

Answer Reader::value_decrement(Bytes d) { return value_change(d, false); }
Answer Reader::value_increment(Bytes d) { return value_change(d, true); }

// key mode, sector, 00, ...: the purse of sector s is block 4s+1, its
// backup block 4s+2.
Reader::Purse Reader::purse_by_sector(Bytes d) const {
    Purse purse;
    const int mode = d[0], sector = d[1];
    if (mode >= static_cast<int>(kKeyModes) || sector >= kSectors) {
        purse.status = status::kFailed;
        return purse;
    }
    if (!authenticate(mode, sector)) purse.status = status::kAuthFailed;
    purse.mode = mode;
    purse.value_block = sector * kBlocksPerSector + 1;
    purse.backup_block = purse.value_block + 1;
    return purse;
}

// application (2), file (1), ...: a purse file's first block is the purse,
// its second the backup.
Reader::Purse Reader::purse_by_file(Bytes d) const {
    Purse purse;
    const FileLocation where = file_open(be16(d.data()), d[2], purse.status);
    if (purse.status != status::kOk) return purse;
    if (where.blocks.size() < 2) {
        purse.status = status::kPurseFormat;
        return purse;
    }
    purse.status = data_access(kKeyModeA, where.table_block, DataAccess::read);
    purse.value_block = where.blocks[0];
    purse.backup_block = where.blocks[1];
    return purse;
}

// The purse's own check: found, authenticated, and op allowed on block.
uint8_t Reader::purse_access(const Purse& purse, DataAccess op, int block) const {
    if (purse.status != status::kOk) return purse.status;
    return data_access(purse.mode, block, op);
}

// A debit saves the purse to its backup first, so restore can undo it:
// a restore and transfer to the backup, a decrement and transfer to the
// purse. Either both blocks change or neither.
Answer Reader::purse_decrement_at(const Purse& purse, int32_t amount) {
    for (const int b : {purse.value_block, purse.backup_block})
        if (const uint8_t s = purse_access(purse, DataAccess::decrement, b); s != status::kOk) return fail(s);
    const std::optional<int32_t> value = value_decode(block_at(card_, purse.value_block));
    if (!value) return fail(status::kPurseFormat);
    if (amount < 0) return fail(status::kPurseFailed);
    if (*value < amount) return fail(status::kPurseShort);
    Block& backup = block_at(card_, purse.backup_block);
    Block& value_block = block_at(card_, purse.value_block);
    backup = value_with(backup, *value, value_block[protocol::kValueAddressOffset]);
    value_block = value_with(value_block, *value - amount, value_block[protocol::kValueAddressOffset]);
    return ok(le32_bytes(*value - amount));
}

// Option 0 reads the purse, option 1 its backup.
Answer Reader::purse_check_at(const Purse& purse, uint8_t option) const {
    if (purse.status != status::kOk) return fail(purse.status);
    if (option > 1) return fail(status::kPurseFailed);
    const int b = option == 0 ? purse.value_block : purse.backup_block;
    if (const uint8_t s = purse_access(purse, DataAccess::read, b); s != status::kOk) return fail(s);
    const std::optional<int32_t> value = value_decode(block_at(card_, b));
    if (!value) return fail(status::kPurseFormat);
    return ok(le32_bytes(*value));
}

// Option 0 copies the backup back into the purse (undoing the last debit),
// option 1 copies the purse into the backup.
Answer Reader::purse_restore_at(const Purse& purse, uint8_t option) {
    if (purse.status != status::kOk) return fail(purse.status);
    if (option > 1) return fail(status::kPurseFailed);
    const int from = option == 0 ? purse.backup_block : purse.value_block;
    const int to = option == 0 ? purse.value_block : purse.backup_block;
    for (const int b : {from, to})
        if (const uint8_t s = purse_access(purse, DataAccess::decrement, b); s != status::kOk) return fail(s);
    const std::optional<int32_t> value = value_decode(block_at(card_, from));
    if (!value) return fail(status::kPurseFormat);
    block_at(card_, to) = value_with(block_at(card_, to), *value, block_at(card_, from)[protocol::kValueAddressOffset]);
    return ok();
}

Answer Reader::purse_decrement(Bytes d) {
    return purse_decrement_at(purse_by_sector(d), static_cast<int32_t>(be32(d.data() + 3)));
}
Answer Reader::purse_decrement_file(Bytes d) {
    return purse_decrement_at(purse_by_file(d), static_cast<int32_t>(be32(d.data() + 3)));
}
Answer Reader::purse_check(Bytes d) { return purse_check_at(purse_by_sector(d), d[3]); }
Answer Reader::purse_check_file(Bytes d) { return purse_check_at(purse_by_file(d), d[3]); }
Answer Reader::purse_restore(Bytes d) { return purse_restore_at(purse_by_sector(d), d[3]); }
Answer Reader::purse_restore_file(Bytes d) { return purse_restore_at(purse_by_file(d), d[3]); }

// --- CPU card and SAM -----------------------------------------------------

// application (2), amount (4, least significant first), 7 bytes of the
// host's transaction data, kept by no one here.
Answer Reader::pro_debit(Bytes d) {
    if (be16(d.data()) != kProPurseApplication) return fail(status::kNotFound);
    const uint32_t amount = le32(d.data() + kApplicationIdSize);
    if (amount > static_cast<uint32_t>(card_.pro_balance)) return fail(status::kPurseShort);
    card_.pro_balance -= static_cast<int32_t>(amount);
    return ok(le32_bytes(card_.pro_balance));
}

Answer Reader::pro_balance(Bytes d) {
    if (be16(d.data()) != kProPurseApplication) return fail(status::kNotFound);
    return ok(le32_bytes(card_.pro_balance));
}

// The reader passes a whole APDU on and the card's response back; shorter
// than a header it has nothing to pass.
Answer Reader::pro_command(Bytes d) {
    if (d.size() < kApduHeaderSize) return fail(status::kCommandError);
    return ok(pro_apdu(d, pro_, card_.pro_balance, rng_));
}

Answer Reader::pro_close(Bytes) {
    pro_ = {};
    return ok();
}

Answer Reader::sam_command(Bytes d) {
    if (!options_.sam_present) return fail(status::kFailed);
    if (d.size() < kApduHeaderSize) return fail(status::kCommandError);
    return ok(sam_apdu(d, rng_));
}

Answer Reader::sam_reset(Bytes) {
    if (!options_.sam_present) return fail(status::kFailed);
    return ok(sam_atr());
}

}  // namespace sim
