// report_status and the error query.
//
// The query answers in two levels: the library's own codes with a message
// of their own (fixed texts and port texts that print the port number), then
// the message group of the current operation code for everything else. The
// classification that report_status makes runs the whole query, so the
// message groups decide which reader answers count as success.
#include "core/report.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/message_texts.h"
#include "core/messages.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "platform/threads.h"

namespace icrw {

namespace {

// Room that report_status gives the query; the message itself is dropped.
constexpr std::size_t kReportMessageSize = 512;

struct OuterMessage {
    int32_t code;
    const char* text;  // GBK; a port message holds one "%d"
    bool names_port;
};

constexpr OuterMessage kOuterMessages[] = {
    {ST_ALREADY_OPEN, text::kAlreadyOpen, false},
    {ST_OK, text::kCommandOk, false},
    {ST_PARAM1, text::kParam1, false},
    {ST_PARAM2, text::kParam2, false},
    {ST_PARAM3, text::kParam3, false},
    {ST_PARAM4, text::kParam4, false},
    {ST_PARAM5, text::kParam5, false},
    {ST_PORT_OPEN, text::kPortOpen, true},
    {ST_PORT_CLOSE, text::kPortClose, true},
    {ST_READ_TIMEOUT, text::kPortReadTimeout, true},
    {ST_WRITE_TIMEOUT, text::kPortWriteTimeout, true},
    {ST_NO_SESSION, text::kNoSession, false},
    {ST_WAIT_TIMEOUT, text::kWaitTimeout, false},
    {ST_WAIT_CANCELLED, text::kWaitCancelled, false},
    {ST_LINK_LOST, text::kLinkLost, true},
};

const OuterMessage* outer_message(int32_t code) {
    for (const OuterMessage& m : kOuterMessages)
        if (m.code == code) return &m;
    return nullptr;
}

// Writes a port message with the port number in place of "%d". The texts
// are fixed and hold one "%d", so the result is at most 18 bytes plus the
// digits of a number from 0 to 256.
void write_port_message(const char* text, int32_t port_number, char* out) {
    const char* mark = std::strstr(text, "%d");
    const std::size_t head = static_cast<std::size_t>(mark - text);
    std::memcpy(out, text, head);
    const int digits = std::snprintf(out + head, 12, "%d", static_cast<int>(port_number));
    std::strcpy(out + head + static_cast<std::size_t>(digits), mark + 2);
}

// The query proper, with a non-null buffer.
int32_t query_message(char* message) {
    const QueryAnswer answer = query_answer();
    if (answer.text == nullptr) return answer.error_number;  // buffer left exactly as passed
    if (answer.names_port)
        write_port_message(answer.text, context().port_number, message);
    else
        std::strcpy(message, answer.text);
    return answer.error_number;
}

}  // namespace

int32_t report_status(int32_t code) {
    ReaderContext& ctx = context();
    ctx.resend_counter = 0;
    ctx.nak_counter = 0;
    ctx.last_status = code;
    std::array<char, kReportMessageSize> dropped;
    const int32_t n = query_message(dropped.data());
    if (n == 0 || n == ST_OK) return 0;
    // A freed session reached no reader either, as a link failure.
    if ((n >= ST_PORT_OPEN && n <= ST_RESEND_LIMIT) || n == ST_NO_SESSION || n == ST_LINK_LOST) return -1;
    return 1;
}

int32_t rereport_status() { return report_status(context().last_status); }

QueryAnswer query_answer() {
    const ReaderContext& ctx = context();
    const int32_t status = ctx.last_status;
    if (const OuterMessage* m = outer_message(status)) return {status, m->text, m->names_port};
    const MessageGroup* group = message_group(ctx.operation_code);
    if (group == nullptr) return {status, nullptr, false};
    const MessageRow& row = message_row(*group, status);
    return {row.error_number, row.text, false};
}

}  // namespace icrw

extern "C" int32_t ICRW_CALL getwyicerror(char* message) {
    const icrw::ContextLock lock;
    if (message == nullptr) return icrw::report_status(icrw::ST_PARAM1);
    return icrw::query_message(message);
}

namespace {

// Copies text into out (size bytes, out may be null), cut to fit and
// NUL-terminated.
void copy_out(char* out, int32_t size, const char* text) {
    if (out == nullptr || size <= 0) return;
    const std::size_t n = strnlen(text, static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

extern "C" int32_t ICRW_CALL icrw_last_reader_status(void) {
    const icrw::ContextLock lock;
    return icrw::thread_record().reader_status;
}

extern "C" int32_t ICRW_CALL icrw_last_os_error(char* text, int32_t text_size, char* device,
                                                int32_t device_size) {
    const icrw::ContextLock lock;
    const icrw::OsError& e = icrw::thread_state().os_error;
    copy_out(text, text_size, e.code != 0 ? e.text : "");
    copy_out(device, device_size, e.code != 0 ? e.device : "");
    return e.code;
}
