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
// prodecrement go out least significant byte first (longtoascii), those of
// the purse debits most significant first ("%08X"); every value read from an
// answer is least significant first.
#include <array>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "card/card_layout.h"

using namespace icrw;

namespace {

constexpr uint8_t kReaderSuccess = 1;
constexpr int32_t kAmountBytes = 4;
// Four bytes as hex text: an amount in a request, a value in an answer.
constexpr std::size_t kValueTextLength = 8;
constexpr int32_t kCardDataBytes = 7;
constexpr std::size_t kCardDataTextLength = 2 * kCardDataBytes;
constexpr std::size_t kCardDataWorkSize = 16;
constexpr std::size_t kAnswerWorkSize = 32;

using ValueText = std::array<char, kValueTextLength + 1>;

constexpr bool is_option(int32_t option) { return option == 0 || option == 1; }

// An amount as 8 hex characters, least significant byte first.
ValueText amount_text_le(int32_t amount) {
    unsigned char bytes[kAmountBytes];
    longtoascii(amount, bytes);
    ValueText text{};
    asciitohex(bytes, kAmountBytes, text.data());
    return text;
}

// The value an answer carries: exactly four data bytes, least significant
// first. Any other answer carries none, and 0 is stored.
int32_t carried_value(const Answer& answer) {
    return answer.data_text().size() == kValueTextLength ? answer.value_le() : 0;
}

// The balance of a success answer: its first four data bytes, least
// significant first; an answer with fewer carries none, and 0 is stored.
int32_t first_value(const Answer& answer) {
    return answer.data_text().size() >= kValueTextLength ? answer.value_le() : 0;
}

// The tail of every purse command that returns a value: the value is
// stored whatever the status byte says.
int32_t report_with_value(const Answer& answer, int32_t* out) {
    if (!answer) return rereport_status();
    *out = carried_value(answer);
    return answer.report_status();
}

// decrement and increment: the same steps under their own operation code
// and template.
int32_t value_change(int32_t operation_code, const char* request_template, const char* app_id,
                     const char* file_id, int32_t amount, char* out) {
    begin_command(operation_code);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, kFileIdLength), ST_PARAM2},
                                            {amount >= 0, ST_PARAM3},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    const Answer answer = transact(request_template, app_id, file_id, amount_text_le(amount).data());
    if (!answer) return rereport_status();
    answer.copy_fixed(out, kValueTextLength);
    return answer.report_status();
}

}  // namespace

extern "C" int32_t ICRW_CALL decrement(const char* app_id, const char* file_id, int32_t amount,
                                       char* out) {
    const icrw::ExportCall call;
    return value_change(OP_DECREMENT, "60083D%s%s%s", app_id, file_id, amount, out);
}

extern "C" int32_t ICRW_CALL increment(const char* app_id, const char* file_id, int32_t amount,
                                       char* out) {
    const icrw::ExportCall call;
    return value_change(OP_INCREMENT, "60083C%s%s%s", app_id, file_id, amount, out);
}

extern "C" int32_t ICRW_CALL prodecrement_h(const char* app_id, int32_t amount, const char* data,
                                            char* out) {
    const icrw::ExportCall call;
    begin_command(OP_PRO_DECREMENT);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {amount >= 0, ST_PARAM2},
                                            {has_length(data, kCardDataTextLength), ST_PARAM3},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    const Answer answer = transact("600E5D%s%s%s", app_id, amount_text_le(amount).data(), data);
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
    char answer_text[kAnswerWorkSize] = {};
    prodecrement_h(app_id, amount, card_data, answer_text);
    // Only an answer that carried the four result bytes is converted; with
    // a null out the conversion's refusal becomes the outcome.
    if (std::strlen(answer_text) == kValueTextLength) hextoascii(answer_text, out);
    return rereport_status();
}

extern "C" int32_t ICRW_CALL progetbalance(const char* app_id, int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_GET_BALANCE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {out != nullptr, ST_PARAM2}}))
        return report_status(*refused);
    const Answer answer = transact("60035E%s", app_id);
    if (!answer) return rereport_status();
    *out = answer.status_byte() == kReaderSuccess ? first_value(answer) : 0;
    return answer.report_status();
}

extern "C" int32_t ICRW_CALL decrement_purse_file(const char* app_id, const char* file_id,
                                                  int32_t amount, int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_DECREMENT_PURSE_FILE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, kFileIdLength), ST_PARAM2},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    // Every amount is sent, a negative one as its two's complement.
    return report_with_value(transact("600852%s%s%08X", app_id, file_id, static_cast<uint32_t>(amount)),
                             out);
}

extern "C" int32_t ICRW_CALL decrement_purse(int32_t key_mode, int32_t sector, int32_t amount,
                                             int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_DECREMENT_PURSE);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {is_sector(sector), ST_PARAM2},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    return report_with_value(
        transact("600851%02X%02X00%08X", key_mode, sector, static_cast<uint32_t>(amount)), out);
}

extern "C" int32_t ICRW_CALL check_purse_file(const char* app_id, const char* file_id,
                                              int32_t option, int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_CHECK_PURSE_FILE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, kFileIdLength), ST_PARAM2},
                                            {is_option(option), ST_PARAM3},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    return report_with_value(transact("600554%s%s%02X", app_id, file_id, option), out);
}

extern "C" int32_t ICRW_CALL check_purse(int32_t key_mode, int32_t sector, int32_t option,
                                         int32_t* out) {
    const icrw::ExportCall call;
    begin_command(OP_CHECK_PURSE);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {is_sector(sector), ST_PARAM2},
                                            {is_option(option), ST_PARAM3},
                                            {out != nullptr, ST_PARAM4}}))
        return report_status(*refused);
    return report_with_value(transact("600553%02X%02X00%02X", key_mode, sector, option), out);
}

extern "C" int32_t ICRW_CALL restore_purse_file(const char* app_id, const char* file_id,
                                                int32_t option) {
    const icrw::ExportCall call;
    begin_command(OP_RESTORE_PURSE_FILE);
    if (const auto refused = first_refusal({{has_length(app_id, kAppIdLength), ST_PARAM1},
                                            {has_length(file_id, kFileIdLength), ST_PARAM2},
                                            {is_option(option), ST_PARAM3}}))
        return report_status(*refused);
    return transact("600556%s%s%02X", app_id, file_id, option).outcome();
}

// The restore by sector shares its operation code with the check by sector.
extern "C" int32_t ICRW_CALL restore_purse(int32_t key_mode, int32_t sector, int32_t option) {
    const icrw::ExportCall call;
    begin_command(OP_CHECK_PURSE);
    if (const auto refused = first_refusal({{is_key_mode(key_mode), ST_PARAM1},
                                            {is_sector(sector), ST_PARAM2},
                                            {is_option(option), ST_PARAM3}}))
        return report_status(*refused);
    return transact("600555%02X%02X00%02X", key_mode, sector, option).outcome();
}
