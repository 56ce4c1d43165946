// Card selection: open a card in the field, return its serial number, close
// it again.
//
// Three open commands differ only in their request; each hex form returns the
// 5-byte serial number as hex text, and each byte form hands a work text of
// its own to its hex form and converts what came back. An answer carries a
// serial number only when it is exactly nine bytes long (18 characters of
// response text); any other answer gives an empty text, whatever its status.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "protocol/catalogue.h"

namespace icrw {
namespace {

namespace code = protocol::code;

constexpr std::size_t kSerialBytes = protocol::answer_field_size(code::kOpenCard, "serial");
constexpr std::size_t kSerialTextLength = 2 * kSerialBytes;
constexpr std::size_t kSerialWorkTextSize = 12;
constexpr int32_t kMaxSelector = 255;  // sent as one byte
constexpr int32_t kMaxReaderStatus = 255;

// The end of the three open commands: the serial number when the answer is
// a nine-byte one, else an empty text (bytes 0 to 9 zero, byte 10 left as it
// was), whatever the status byte; then the status.
int32_t take_serial_number(const Answer& answer, char* out) {
    if (!answer) return rereport_status();
    if (answer.data_size() == kSerialBytes)
        answer.copy_fixed(out, kSerialTextLength);
    else
        std::memset(out, 0, kSerialTextLength);
    return answer.report_status();
}

// A hex form reached the reader exactly when the status it reported last is
// a reader status byte: its refusals and failed exchanges leave library codes.
bool reader_answered() { return in_range(context().last_status, 0, kMaxReaderStatus); }

// opencard_h and open_more_card_h: the same open command with the request
// bytes of its own (00 11 the card in the field, 26 00 one more card).
int32_t open_card(uint8_t first, uint8_t second, char* out) {
    begin_command(OP_OPEN_CARD);
    if (const auto refused = first_refusal({{out != nullptr, ST_PARAM1}})) return report_status(*refused);
    return take_serial_number(transact(code::kOpenCard, {Field::byte(first), Field::byte(second)}), out);
}

// The byte forms after their hex form: the serial number converted only when
// the reader answered. With a null out the conversion records
// ST_PARAM2, which the re-report then returns.
int32_t serial_number_bytes(const char* work_text, unsigned char* out) {
    if (reader_answered()) hextoascii(work_text, out);
    return rereport_status();
}

}  // namespace
}  // namespace icrw

using namespace icrw;

extern "C" int32_t ICRW_CALL opencard_h(char* out) {
    const icrw::ExportCall call;
    return open_card(0x00, 0x11, out);
}

extern "C" int32_t ICRW_CALL open_more_card_h(char* out) {
    const icrw::ExportCall call;
    return open_card(0x26, 0x00, out);
}

// A selector outside 0..255 would print more than two digits and break the
// frame's LEN byte, so it is refused (docs/behaviour.md).
extern "C" int32_t ICRW_CALL opencard_x_h(int32_t selector, char* out) {
    const icrw::ExportCall call;
    begin_command(OP_OPEN_CARD);
    if (const auto refused = first_refusal({{in_range(selector, 0, kMaxSelector), ST_PARAM1},
                                            {out != nullptr, ST_PARAM2}}))
        return report_status(*refused);
    return take_serial_number(transact(code::kOpenCardX, {Field::byte(selector), Field::byte(0x11), Field::byte(0x15), Field::byte(0x00)}), out);
}

extern "C" int32_t ICRW_CALL opencard(unsigned char* out) {
    const icrw::ExportCall call;
    char work[kSerialWorkTextSize] = {};
    opencard_h(work);
    return serial_number_bytes(work, out);
}

extern "C" int32_t ICRW_CALL open_more_card(unsigned char* out) {
    const icrw::ExportCall call;
    char work[kSerialWorkTextSize] = {};
    open_more_card_h(work);
    return serial_number_bytes(work, out);
}

extern "C" int32_t ICRW_CALL opencard_x(int32_t selector, unsigned char* out) {
    const icrw::ExportCall call;
    char work[kSerialWorkTextSize] = {};
    opencard_x_h(selector, work);
    return serial_number_bytes(work, out);
}

extern "C" int32_t ICRW_CALL closecard(void) {
    const icrw::ExportCall call;
    begin_command(OP_CLOSE_CARD);
    return transact(code::kCloseCard).outcome();
}
