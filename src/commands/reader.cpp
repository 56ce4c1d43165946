// Reader connection: open_reader, close_reader, changebaudrate.
//
// open_reader opens the port, sets it up, and then finds the line speed at
// which the reader answers: it sends the clock-set request at the remembered
// speed and, after each attempt without a validated answer, applies the next
// entry of the speed table, so the four attempts try the remembered speed,
// then 9600, 115200 and 19200. The speed applied after the fourth failure
// (38400) is remembered and tried first by the next open. Every failure
// after the port has been opened closes it again; a reader that answers at
// all, whatever its status, leaves the port open.
#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "commands/command.h"
#include "platform/serial_port.h"

namespace icrw {

namespace {

// "%Y%m%d%H%M%S": the 7 BCD bytes under the clock-set request's LEN byte 08.
constexpr std::size_t kClockTextLength = 14;
constexpr std::size_t kQueueSize = 1024;
constexpr Timeouts kPortTimeouts{.read_interval = 0,
                                 .read_multiplier = 10,
                                 .read_constant = 2000,
                                 .write_multiplier = 0,
                                 .write_constant = 2000};

// Applied after attempt n of the speed probe has failed.
constexpr int32_t kProbeSpeeds[] = {9600, 115200, 19200, 38400};

struct SpeedCode {
    int32_t speed;  // bits per second
    int32_t code;   // data byte of the line-speed request
};
constexpr SpeedCode kSpeedCodes[] = {{9600, 1}, {19200, 2}, {38400, 3}};
// Any speed the table does not list.
constexpr SpeedCode kDefaultSpeedCode = {115200, 4};

SpeedCode speed_code_for(int32_t speed) {
    for (const SpeedCode& s : kSpeedCodes)
        if (s.speed == speed) return s;
    return kDefaultSpeedCode;
}

// Releases the port and forgets its handle; false when the platform refused.
bool release_port() {
    ReaderContext& ctx = context();
    const bool released = ctx.port->close();
    ctx.port.reset();
    return released;
}

// Speed and 8N1 on the port, every other setting as the port reported it;
// the speed is remembered only once the port has taken it.
int32_t set_line_speed(int32_t speed) {
    ReaderContext& ctx = context();
    LineSettings settings;
    if (!ctx.port || !ctx.port->read_line_settings(settings)) return report_status(ST_PORT_OPEN);
    settings.speed = speed;
    settings.data_bits = 8;
    settings.parity = Parity::none;
    settings.stop_bits = 1;
    if (!ctx.port->write_line_settings(settings)) return report_status(ST_PORT_OPEN);
    ctx.line_speed = speed;
    return report_status(ST_OK);
}

// Opens the device and sets it up. A refused
// step closes the port again, so false always leaves the handle null.
bool set_up_port(int32_t port_number) {
    ReaderContext& ctx = context();
    ctx.port = serial_open(port_number);
    if (!ctx.port) return false;
    if (!ctx.port->set_queue_sizes(kQueueSize, kQueueSize) || set_line_speed(ctx.line_speed) != 0 ||
        !ctx.port->set_timeouts(kPortTimeouts)) {
        release_port();
        return false;
    }
    ctx.port->purge(PurgeScope::everything);
    return true;
}

}  // namespace

}  // namespace icrw

using namespace icrw;

// The clock text is tested as the second argument, before the already-open
// test, as argument order puts it (docs/behaviour.md).
extern "C" int32_t ICRW_CALL open_reader(int32_t port_number, const char* clock_text) {
    const icrw::ExportCall call;
    begin_command(OP_OPEN_READER);
    if (const auto refused = first_refusal({{in_range(port_number, kFirstPortNumber, kLastPortNumber), ST_PARAM1},
                                            {has_length(clock_text, kClockTextLength), ST_PARAM2}}))
        return report_status(*refused);
    ReaderContext& ctx = context();
    if (ctx.port) return report_status(ST_ALREADY_OPEN);
    ctx.port_number = port_number;
    if (!set_up_port(port_number)) return report_status(ST_PORT_OPEN);

    for (const int32_t next_speed : kProbeSpeeds) {
        // Composed anew each time: a failed attempt may have left the repeat
        // request in the command text buffer.
        const Answer answer = transact("600835%s", clock_text);
        if (answer) return answer.report_status();
        if (set_line_speed(next_speed) != 0) {
            release_port();
            return report_status(ST_PORT_OPEN);
        }
    }
    release_port();
    return report_status(ST_READ_TIMEOUT);
}

extern "C" int32_t ICRW_CALL close_reader(void) {
    const icrw::ExportCall call;
    begin_command(OP_CLOSE_READER);
    const Answer answer = transact("600136");
    if (!answer) {
        if (context().port) release_port();
        return rereport_status();
    }
    const int32_t status = answer.status_byte();
    if (!release_port()) return report_status(ST_PORT_CLOSE);
    return report_status(status);
}

// The reader status byte of the answer is not examined: any validated answer
// counts as acceptance, and the port follows at once.
extern "C" int32_t ICRW_CALL changebaudrate(int32_t speed) {
    const icrw::ExportCall call;
    begin_command(OP_CHANGE_BAUD);
    ReaderContext& ctx = context();
    ctx.line_speed = speed;
    const SpeedCode chosen = speed_code_for(speed);
    if (chosen.code == kDefaultSpeedCode.code) ctx.line_speed = kDefaultSpeedCode.speed;
    const Answer answer = transact("6002C1%02X", chosen.code);
    if (!answer) return rereport_status();
    return set_line_speed(ctx.line_speed);
}
