// Purses and value operations.
//
// Three families over the same road. decrement and increment change the
// value kept in a file of an application and hand back the reader's four
// answer bytes as text. The purse commands address a purse either by
// application and file identifier or by key mode and sector, and take back
// the purse's value when the answer carries one. progetbalance and
// prodecrement read and debit the balance of a CPU card.
//
// Two byte orders meet here: the amounts of decrement, increment and
// prodecrement go out least significant byte first, those of the purse
// debits most significant first; every value read from an answer is least
// significant first.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "card/card_layout.h"
#include "protocol/catalogue.h"

using namespace icrw;

namespace {

namespace code = protocol::code;

constexpr uint8_t kReaderSuccess = protocol::status::kOk;
// Four bytes: a value in an answer, as hex text for the caller.
constexpr std::size_t kValueBytes = protocol::answer_field_size(code::kDecrement, "value");
constexpr std::size_t kValueTextLength = 2 * kValueBytes;
constexpr int32_t kCardDataBytes = protocol::request_field_size(code::kProDecrement, "data");
constexpr std::size_t kCardDataTextLength = 2 * kCardDataBytes;
constexpr std::size_t kCardDataWorkSize = 16;
constexpr std::size_t kAnswerWorkSize = 32;

constexpr bool is_option(int32_t option) { return option == 0 || option == 1; }

// The first two arguments of a purse or value command: a file of an
// application, or a sector with the key mode that opens it. Either gives
// the first three data bytes of the request: application and file (the
// caller's texts), or key mode, sector and a zero byte. The fields are
// taken only once both tests have passed, so that no null text is read.
struct PurseAddress {
    Check first;
    Check second;
    std::array<Field, 3> fields{Field::byte(0), Field::byte(0), Field::byte(0)};
};

PurseAddress file_address(const char* app_id, const char* file_id) {
    PurseAddress at{{has_length(app_id, kAppIdLength), ST_PARAM1}, {has_length(file_id, kFileIdLength), ST_PARAM2}};
    if (at.first.passed && at.second.passed) at.fields = {Field::hex(app_id), Field::hex(file_id), Field::hex("")};
    return at;
}

PurseAddress sector_address(int32_t key_mode, int32_t sector) {
    PurseAddress at{{is_key_mode(key_mode), ST_PARAM1}, {is_sector(sector), ST_PARAM2}};
    at.fields = {Field::byte(key_mode), Field::byte(sector), Field::byte(0)};
    return at;
}

// The address's fields and one more, as a request's data.
Answer transact_at(uint8_t command, const PurseAddress& at, const Field& last) {
    return transact(command, {at.fields[0], at.fields[1], at.fields[2], last});
}

// The value an answer carries: exactly four data bytes, least significant
// first. Any other answer carries none, and 0 is stored.
int32_t carried_value(const Answer& answer) {
    return answer.data_size() == kValueBytes ? answer.value_le() : 0;
}

// The balance of a success answer: its first four data bytes, least
// significant first; an answer with fewer carries none, and 0 is stored.
int32_t first_value(const Answer& answer) {
    return answer.data_size() >= kValueBytes ? answer.value_le() : 0;
}

// The tail of every purse command that returns a value: the value is
// stored whatever the status byte says.
int32_t report_with_value(const Answer& answer, int32_t* out) {
    if (!answer) return rereport_status();
    *out = carried_value(answer);
    return answer.report_status();
}

// decrement and increment: the same steps under their own operation code
// and command byte.
int32_t value_change(int32_t operation_code, uint8_t command, const char* app_id, const char* file_id,
                     int32_t amount, char* out) {
    begin_command(operation_code);
    const PurseAddress at = file_address(app_id, file_id);
    if (const auto refused = first_refusal({at.first, at.second, {amount >= 0, ST_PARAM3}, {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    const Answer answer = transact_at(command, at, Field::le32(amount));
    if (!answer) return rereport_status();
    answer.copy_fixed(out, kValueTextLength);
    return answer.report_status();
}

// The purse commands by file and by sector: the same steps under their own
// operation code and command byte.
int32_t purse_decrement(int32_t operation_code, uint8_t command, const PurseAddress& at, int32_t amount,
                        int32_t* out) {
    begin_command(operation_code);
    if (const auto refused = first_refusal({at.first, at.second, {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    // Every amount is sent, a negative one as its two's complement.
    return report_with_value(transact_at(command, at, Field::be32(static_cast<uint32_t>(amount))), out);
}

int32_t purse_check(int32_t operation_code, uint8_t command, const PurseAddress& at, int32_t option, int32_t* out) {
    begin_command(operation_code);
    if (const auto refused =
            first_refusal({at.first, at.second, {is_option(option), ST_PARAM3}, {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    return report_with_value(transact_at(command, at, Field::byte(option)), out);
}

int32_t purse_restore(int32_t operation_code, uint8_t command, const PurseAddress& at, int32_t option) {
    begin_command(operation_code);
    if (const auto refused = first_refusal({at.first, at.second, {is_option(option), ST_PARAM3}}))
        return report_status(*refused);
    return transact_at(command, at, Field::byte(option)).outcome();
}

}  // namespace

extern "C" int32_t ICRW_CALL decrement(const char* app_id, const char* file_id, int32_t amount,
                                       char* out) {
    const icrw::ExportCall call;
    return value_change(OP_DECREMENT, code::kDecrement, app_id, file_id, amount, out);
}

extern "C" int32_t ICRW_CALL increment(const char* app_id, const char* file_id, int32_t amount,
                                       char* out) {
    const icrw::ExportCall call;
    return value_change(OP_INCREMENT, code::kIncrement, app_id, file_id, amount, out);
}

namespace {

// The card debit's tests of its first three arguments, shared by both
// forms; data is the card data as hex text.
std::optional<int32_t> card_debit_refusal(const char* app_id, int32_t amount, const char* data) {
    return first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                          {amount >= 0, ST_PARAM2},
                          {has_length(data, kCardDataTextLength), ST_PARAM3}});
}

}  // namespace

extern "C" int32_t ICRW_CALL prodecrement_h(const char* app_id, int32_t amount, const char* data,
                                            char* out) {
    const icrw::ExportCall call;
    begin_command(OP_PRO_DECREMENT);
    if (const auto refused = card_debit_refusal(app_id, amount, data)) return report_status(*refused);
    if (out == nullptr) return report_status(ST_PARAM4);
    const Answer answer = transact(code::kProDecrement, {Field::hex(app_id), Field::le32(amount), Field::hex(data)});
    if (!answer) return rereport_status();
    answer.copy_fixed(out, kValueTextLength);
    return answer.report_status();
}

extern "C" int32_t ICRW_CALL prodecrement(const char* app_id, int32_t amount, const unsigned char* data,
                                          unsigned char* out) {
    const icrw::ExportCall call;
    begin_command(OP_PRO_DECREMENT);
    // A null data leaves the card-data text empty, which the hex form
    // refuses in its own order.
    char card_data[kCardDataWorkSize] = {};
    if (data != nullptr) asciitohex(data, kCardDataBytes, card_data);
    // A debit that has been sent must never be reported as failed: a null
    // out is refused before anything reaches the line, after the tests of
    // the other arguments, with the status the conversion into out would
    // give it (docs/behaviour.md).
    if (out == nullptr) {
        const auto refused = card_debit_refusal(app_id, amount, card_data);
        return report_status(refused ? *refused : ST_PARAM2);
    }
    char answer_text[kAnswerWorkSize] = {};
    prodecrement_h(app_id, amount, card_data, answer_text);
    // Only an answer that carried the four result bytes is converted.
    if (std::strlen(answer_text) == kValueTextLength) hextoascii(answer_text, out);
    return rereport_status();
}

extern "C" int32_t ICRW_CALL progetbalance(const char* app_id, int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_GET_BALANCE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {out != nullptr, ST_PARAM2}}))
        return report_status(*refused);
    const Answer answer = transact(code::kProBalance, {Field::hex(app_id)});
    if (!answer) return rereport_status();
    *out = answer.status_byte() == kReaderSuccess ? first_value(answer) : 0;
    return answer.report_status();
}

extern "C" int32_t ICRW_CALL decrement_purse_file(const char* app_id, const char* file_id,
                                                  int32_t amount, int32_t* out) {
    const icrw::ExportCall call;
    return purse_decrement(OP_DECREMENT_PURSE_FILE, code::kDecrementPurseFile, file_address(app_id, file_id), amount,
                           out);
}

extern "C" int32_t ICRW_CALL decrement_purse(int32_t key_mode, int32_t sector, int32_t amount,
                                             int32_t* out) {
    const icrw::ExportCall call;
    return purse_decrement(OP_DECREMENT_PURSE, code::kDecrementPurse, sector_address(key_mode, sector), amount, out);
}

extern "C" int32_t ICRW_CALL check_purse_file(const char* app_id, const char* file_id,
                                              int32_t option, int32_t* out) {
    const icrw::ExportCall call;
    return purse_check(OP_CHECK_PURSE_FILE, code::kCheckPurseFile, file_address(app_id, file_id), option, out);
}

extern "C" int32_t ICRW_CALL check_purse(int32_t key_mode, int32_t sector, int32_t option,
                                         int32_t* out) {
    const icrw::ExportCall call;
    return purse_check(OP_CHECK_PURSE, code::kCheckPurse, sector_address(key_mode, sector), option, out);
}

extern "C" int32_t ICRW_CALL restore_purse_file(const char* app_id, const char* file_id,
                                                int32_t option) {
    const icrw::ExportCall call;
    return purse_restore(OP_RESTORE_PURSE_FILE, code::kRestorePurseFile, file_address(app_id, file_id), option);
}

// The restore by sector shares its operation code with the check by sector.
extern "C" int32_t ICRW_CALL restore_purse(int32_t key_mode, int32_t sector, int32_t option) {
    const icrw::ExportCall call;
    return purse_restore(OP_CHECK_PURSE, code::kRestorePurse, sector_address(key_mode, sector), option);
}
