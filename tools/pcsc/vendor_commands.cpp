// The reader's own commands (see vendor_commands.h). Each handler tests P1
// and P2, then the lengths, then calls the library once; its answer is
// sorted by answer_result and the status table below.
#include "vendor_commands.h"

#include <algorithm>
#include <array>

#include "library.h"
#include "protocol/catalogue.h"

namespace icrw::pcsc {

namespace {

namespace status = protocol::status;

constexpr uint8_t kFirstInstruction = 0xF0;

// The forms a purse command names its purse by (P1).
constexpr uint8_t kBySector = 0x00;
constexpr uint8_t kByFile = 0x01;
constexpr uint8_t kCpuCard = 0x02;
// The option byte of check and restore, and the buzzer's duration field.
constexpr std::size_t kOptionSize = 1;
constexpr std::size_t kDurationSize = protocol::request_field_size(protocol::code::kBeep, "duration");
// A file's offset in the command: two bytes, most significant first.
constexpr std::size_t kOffsetSize = 2;

using Bytes = std::span<const uint8_t>;

// The reader's status bytes as status words; any other refusal is 63 00.
struct StatusWord {
    uint8_t reader_status;
    uint16_t sw;
};
constexpr StatusWord kStatusWords[] = {
    {status::kNoCard, sw::kFailed},
    {status::kFailed, sw::kFailed},
    {status::kAuthFailed, sw::kNotAuthenticated},
    {status::kLengthError, sw::kWrongParameter},
    {status::kDirectoryInvalid, sw::kIncompatible},
    {status::kGpbInvalid, sw::kIncompatible},
    {status::kNotFound, sw::kNotFound},
    {status::kSelectFailed, sw::kNotFound},
    {status::kPurseShort, sw::kInsufficientBalance},
    {status::kPurseFailed, sw::kFailed},
    {status::kPurseFormat, sw::kIncompatible},
};

uint16_t status_word_of(int32_t reader_status) {
    const StatusWord* row = std::find_if(std::begin(kStatusWords), std::end(kStatusWords),
                                         [&](const StatusWord& r) { return r.reader_status == reader_status; });
    return row == std::end(kStatusWords) ? sw::kFailed : row->sw;
}

CommandResult answer(uint16_t status_word) { return {CardOutcome::answered, apdu_response(status_word)}; }

// Whether a lost answer leaves the card's value in doubt.
enum class Effect { none, changes_value };

CommandResult answer_result(const Answer& a, Effect effect, std::vector<uint8_t> success) {
    if (a.argument_refused) return answer(sw::kWrongData);
    if (a.reply == Reply::ok) return {CardOutcome::answered, std::move(success)};
    if (a.answer_lost() && effect == Effect::changes_value)
        return {a.reply == Reply::line ? CardOutcome::line_failed : CardOutcome::answered,
                apdu_response(sw::kOutcomeUnknown)};
    if (a.reply == Reply::line) return {CardOutcome::line_failed, {}};
    if (a.reply == Reply::no_card) return {CardOutcome::card_gone, apdu_response(sw::kFailed)};
    return answer(status_word_of(a.status));
}

int32_t be_value(Bytes bytes) {
    uint32_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    return static_cast<int32_t>(v);
}

std::array<uint8_t, kAmountSize> be_bytes(int32_t value) {
    std::array<uint8_t, kAmountSize> out{};
    auto v = static_cast<uint32_t>(value);
    for (std::size_t i = kAmountSize; i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
    return out;
}

// A value answer: four bytes, most significant first.
std::vector<uint8_t> value_response(int32_t value, const CommandApdu& a) {
    return apdu_read_response(be_bytes(value), a.le);
}

// ---- what a purse command names --------------------------------------------

// The purse of P1's form and the data after its name; nullopt with the
// status word of the first test that failed.
struct PurseTarget {
    Purse purse;
    Bytes rest;
};

struct Parsed {
    std::optional<PurseTarget> target;
    uint16_t refusal = sw::kOk;
};

std::size_t name_size(uint8_t form) {
    switch (form) {
        case kByFile: return kAppIdSize + kFileIdSize;
        case kCpuCard: return kAppIdSize;
        default: return 0;
    }
}

Parsed purse_target(const CommandApdu& a, const SectorKey& key, std::size_t rest_size) {
    const bool by_sector = a.p1 == kBySector;
    if (a.p1 > kCpuCard || (by_sector ? a.p2 >= protocol::kSectors : a.p2 != 0)) return {std::nullopt, sw::kWrongP1P2};
    const std::size_t head = name_size(a.p1);
    if (a.data.size() != head + rest_size) return {std::nullopt, sw::kWrongLength};
    PurseTarget t;
    t.rest = a.data.subspan(head);
    if (by_sector) {
        // The reader uses the key GENERAL AUTHENTICATE loaded for the sector.
        if (key.sector != a.p2) return {std::nullopt, sw::kNotAuthenticated};
        t.purse = {Purse::Form::sector, key.mode, a.p2, {}};
    } else {
        t.purse.form = a.p1 == kByFile ? Purse::Form::file : Purse::Form::cpu;
        t.purse.name = {a.data.first(kAppIdSize), a.data.subspan(kAppIdSize, head - kAppIdSize)};
    }
    return {t, sw::kOk};
}

// ---- the handlers ------------------------------------------------------------

bool no_parameters(const CommandApdu& a) { return a.p1 == 0 && a.p2 == 0; }

CommandResult reader_information(const CommandApdu& a, const SectorKey&) {
    if (!no_parameters(a)) return answer(sw::kWrongP1P2);
    if (!a.data.empty()) return answer(sw::kWrongLength);
    ReaderInfo info{};
    const Answer r = reader_info(info);
    return answer_result(r, Effect::none, apdu_read_response(info, a.le));
}

// P1 the number of beeps, data the duration, most significant byte first.
CommandResult sound_buzzer(const CommandApdu& a, const SectorKey&) {
    if (a.p2 != 0) return answer(sw::kWrongP1P2);
    if (a.data.size() != kDurationSize || a.le) return answer(sw::kWrongLength);
    return answer_result(buzzer(a.p1, be_value(a.data)), Effect::none, apdu_response(sw::kOk));
}

// No data: the application directory; two bytes: that application.
CommandResult select_application(const CommandApdu& a, const SectorKey&) {
    if (!no_parameters(a)) return answer(sw::kWrongP1P2);
    if ((!a.data.empty() && a.data.size() != kAppIdSize) || a.le) return answer(sw::kWrongLength);
    return answer_result(directory_select(a.data), Effect::none, apdu_response(sw::kOk));
}

// P1 the file identifier's size (1 or 2); data application, file, offset.
struct FilePlace {
    FileName name;
    int32_t offset = 0;
    Bytes rest;
};

std::optional<FilePlace> file_place(const CommandApdu& a) {
    const std::size_t head = kAppIdSize + a.p1 + kOffsetSize;
    if (a.data.size() < head) return std::nullopt;
    FilePlace f;
    f.name = {a.data.first(kAppIdSize), a.data.subspan(kAppIdSize, a.p1)};
    f.offset = be_value(a.data.subspan(kAppIdSize + a.p1, kOffsetSize));
    f.rest = a.data.subspan(head);
    return f;
}

bool is_file_id_size(uint8_t p1) { return p1 == kFileIdSize || p1 == kFileIdSizeX; }

// Le is the count of bytes; Le 00 names no count and is refused.
CommandResult read_file(const CommandApdu& a, const SectorKey&) {
    if (!is_file_id_size(a.p1) || a.p2 != 0) return answer(sw::kWrongP1P2);
    const std::optional<FilePlace> f = file_place(a);
    if (!f || !f->rest.empty() || !a.le || *a.le == 0) return answer(sw::kWrongLength);
    std::vector<uint8_t> data;
    const Answer r = file_read(f->name, f->offset, static_cast<int32_t>(*a.le), data);
    CommandResult result = answer_result(r, Effect::none, apdu_response(sw::kOk, data));
    std::fill(data.begin(), data.end(), 0);
    return result;
}

CommandResult write_file(const CommandApdu& a, const SectorKey&) {
    if (!is_file_id_size(a.p1) || a.p2 != 0) return answer(sw::kWrongP1P2);
    const std::optional<FilePlace> f = file_place(a);
    if (!f || f->rest.empty() || a.le) return answer(sw::kWrongLength);
    return answer_result(file_write(f->name, f->offset, f->rest), Effect::none, apdu_response(sw::kOk));
}

CommandResult check_purse_value(const CommandApdu& a, const SectorKey& key) {
    const bool cpu = a.p1 == kCpuCard;
    const Parsed p = purse_target(a, key, cpu ? 0 : kOptionSize);
    if (!p.target) return answer(p.refusal);
    const int32_t option = cpu ? 0 : p.target->rest[0];
    int32_t value = 0;
    const Answer r = purse_check(p.target->purse, option, value);
    return answer_result(r, Effect::none, value_response(value, a));
}

// Data after the purse's name: the amount (four bytes, most significant
// first), and for the CPU card the seven bytes of its debit data.
CommandResult debit_purse(const CommandApdu& a, const SectorKey& key) {
    const bool cpu = a.p1 == kCpuCard;
    const Parsed p = purse_target(a, key, kAmountSize + (cpu ? kProDebitDataSize : 0));
    if (!p.target) return answer(p.refusal);
    const Bytes rest = p.target->rest;
    int32_t value = 0;
    const Answer r = purse_debit(p.target->purse, be_value(rest.first(kAmountSize)), rest.subspan(kAmountSize), value);
    return answer_result(r, Effect::changes_value, value_response(value, a));
}

// Only a value file takes a credit: P1 01.
CommandResult credit_value(const CommandApdu& a, const SectorKey& key) {
    if (a.p1 != kByFile) return answer(sw::kWrongP1P2);
    const Parsed p = purse_target(a, key, kAmountSize);
    if (!p.target) return answer(p.refusal);
    int32_t value = 0;
    const Answer r = purse_credit(p.target->purse, be_value(p.target->rest), value);
    return answer_result(r, Effect::changes_value, value_response(value, a));
}

CommandResult restore_purse_value(const CommandApdu& a, const SectorKey& key) {
    if (a.p1 == kCpuCard) return answer(sw::kWrongP1P2);
    const Parsed p = purse_target(a, key, kOptionSize);
    if (!p.target) return answer(p.refusal);
    if (a.le) return answer(sw::kWrongLength);
    return answer_result(purse_restore(p.target->purse, p.target->rest[0]), Effect::none, apdu_response(sw::kOk));
}

using Handler = CommandResult (*)(const CommandApdu&, const SectorKey&);
// In the order of their instructions, from kFirstInstruction.
constexpr Handler kHandlers[] = {
    reader_information,  // F0
    sound_buzzer,        // F1
    select_application,  // F2
    read_file,           // F3
    write_file,          // F4
    check_purse_value,   // F5
    debit_purse,         // F6
    credit_value,        // F7
    restore_purse_value, // F8
};

}  // namespace

bool is_vendor_instruction(uint8_t ins) {
    return ins >= kFirstInstruction && ins - kFirstInstruction < static_cast<int>(std::size(kHandlers));
}

CommandResult vendor_command(const CommandApdu& a, const SectorKey& key) {
    return kHandlers[a.ins - kFirstInstruction](a, key);
}

}  // namespace icrw::pcsc
