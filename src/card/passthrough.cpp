// CPU card and SAM pass-through.
//
// The library carries APDUs without understanding them: a command for the
// contactless CPU card (command byte 88) or for the SAM in the reader (98)
// travels unchanged as the data of one request, and the data of the answer
// is the card's or SAM's response, handed back unchanged. Two more commands
// reset the SAM and close the CPU card. The byte forms convert around their
// hex forms through work texts of their own.
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "protocol/catalogue.h"

using namespace icrw;

namespace {

// With the six header characters an APDU of 252 bytes fills the 510
// characters a command text may hold.
constexpr std::size_t kMaxApduBytes = 252;
// CLA, INS, P1 and P2: the header every command has.
constexpr std::size_t kMinApduBytes = 4;
constexpr std::size_t kMaxApduTextLength = 2 * kMaxApduBytes;
// The data characters of the longest response text (512 characters less
// start byte, LEN, status and BCC).
constexpr std::size_t kMaxResponseTextLength = 504;
// The byte forms' work text: the command text in the first half, the
// response text in the second.
constexpr std::size_t kApduWorkTextSize = 1024;
constexpr std::size_t kApduWorkHalf = kApduWorkTextSize / 2;
constexpr std::size_t kResetWorkTextSize = 512;
static_assert(kMaxApduTextLength < kApduWorkHalf && kMaxResponseTextLength < kApduWorkHalf);

// An APDU text that fits one command text and converts whole.
bool is_apdu_text(const char* apdu) {
    if (apdu == nullptr) return false;
    const std::size_t n = strnlen(apdu, kMaxApduTextLength + 1);
    return n <= kMaxApduTextLength && n % 2 == 0;
}

// pro_command_h and sam_command_h: the same steps under their own
// operation code and command byte.
int32_t apdu_send(int32_t operation_code, uint8_t command, const char* apdu, char* out) {
    begin_command(operation_code);
    if (const auto refused = first_refusal({{is_apdu_text(apdu), ST_PARAM1}, {out != nullptr, ST_PARAM2}}))
        return report_status(*refused);
    const Answer answer = transact(command, {Field::hex(apdu)});
    if (!answer) return rereport_status();
    answer.copy_data(out, kMaxResponseTextLength);
    return answer.report_status();
}

using ApduHexForm = int32_t(ICRW_CALL*)(const char*, char*);

int32_t apdu_send_bytes(ApduHexForm hex_form, const unsigned char* apdu, unsigned char* out) {
    // The command ends at its first zero byte; the count stops one past the
    // limit, so an unterminated buffer is never read further.
    // A command of fewer than four bytes (CLA, INS, P1, P2), the empty one
    // included, can only be one cut short by a zero byte: it is refused, not
    // sent (docs/behaviour.md).
    if (apdu == nullptr) return report_status(ST_PARAM1);
    const std::size_t n = strnlen(reinterpret_cast<const char*>(apdu), kMaxApduBytes + 1);
    if (n < kMinApduBytes || n > kMaxApduBytes) return report_status(ST_PARAM1);
    char work[kApduWorkTextSize] = {};
    char* const command = work;
    char* const response = work + kApduWorkHalf;
    asciitohex(apdu, static_cast<int32_t>(n), command);
    if (hex_form(command, response) != 0) return rereport_status();
    // A null out is refused by the conversion; the command itself succeeded.
    hextoascii(response, out);
    return report_status(ST_OK);
}

}  // namespace

extern "C" int32_t ICRW_CALL pro_command_h(const char* apdu, char* out) {
    const icrw::ExportCall call;
    return apdu_send(OP_PRO_COMMAND, protocol::code::kProApdu, apdu, out);
}

extern "C" int32_t ICRW_CALL sam_command_h(const char* apdu, char* out) {
    const icrw::ExportCall call;
    return apdu_send(OP_SAM_COMMAND, protocol::code::kSamApdu, apdu, out);
}

extern "C" int32_t ICRW_CALL pro_command(const unsigned char* apdu, unsigned char* out) {
    const icrw::ExportCall call;
    return apdu_send_bytes(pro_command_h, apdu, out);
}

extern "C" int32_t ICRW_CALL sam_command(const unsigned char* apdu, unsigned char* out) {
    const icrw::ExportCall call;
    return apdu_send_bytes(sam_command_h, apdu, out);
}

extern "C" int32_t ICRW_CALL sam_reset_h(char* out) {
    const icrw::ExportCall call;
    begin_command(OP_SAM_RESET);
    if (out == nullptr) return report_status(ST_PARAM1);
    const Answer answer = transact(protocol::code::kSamReset);
    if (!answer) return rereport_status();
    answer.copy_data(out, kMaxResponseTextLength);
    return answer.report_status();
}

extern "C" int32_t ICRW_CALL sam_reset(unsigned char* out) {
    const icrw::ExportCall call;
    char work[kResetWorkTextSize] = {};
    if (sam_reset_h(work) != 0) return rereport_status();
    hextoascii(work, out);
    return report_status(ST_OK);
}

extern "C" int32_t ICRW_CALL close_pro(void) {
    const icrw::ExportCall call;
    begin_command(OP_CLOSE_PRO);
    return transact(protocol::code::kClosePro).outcome();
}
