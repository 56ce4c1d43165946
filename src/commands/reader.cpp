// Reader connection: open_reader, close_reader, changebaudrate, and
// icrw_line_speed, the speed the port is at.
//
// open_reader opens the port, sets it up, and then finds the line speed at
// which the reader answers: it sends the clock-set request at the remembered
// speed and, after each attempt without a validated answer, at the next
// speed of the table that has not been tried yet, so the four attempts try
// four different speeds and a reader at any of them is found on the first
// call. After four failures the remembered speed is what it was before the
// call. Every failure after the port has been opened closes it again; a
// reader that answers at all, whatever its status, leaves the port open.
//
// changebaudrate moves the port only when the reader has accepted the new
// speed (status 1); a reader that refused stays at its old speed, and so do
// the port and the remembered speed.
//
// A device server may turn a client away for a moment (ser2net while it
// closes the device for the client before): a connection that is refused,
// reset or ended while open_reader sets it up or probes is made once more
// after kReconnectPauseMs. Only open_reader does this: it sends nothing but
// the clock-set request, which the probe repeats anyway, so no command of a
// session is ever sent twice. A line lost in the probe ends it at once with
// 10019 and the system's error, never as a silent reader.
//
// A port whose line settings are not its own (a raw TCP line, whose device
// server keeps them) cannot follow the reader: the probe makes its attempts
// at the server's speed, and changebaudrate is refused before anything is
// sent, since the reader would move and the link would be lost.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "core/context.h"
#include "core/port_map.h"
#include "core/report.h"
#include "core/status.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "commands/command.h"
#include "protocol/catalogue.h"
#include "platform/network_port.h"
#include "platform/serial_port.h"
#include "platform/threads.h"
#include "transport/exchange.h"

namespace icrw {

namespace {

// "%Y%m%d%H%M%S": the 7 BCD bytes of the clock-set request.
constexpr std::size_t kClockTextLength = 2 * protocol::request_field_size(protocol::code::kClockSet, "clock");
constexpr std::size_t kQueueSize = 1024;
constexpr Timeouts kPortTimeouts{.read_interval = 0,
                                 .read_multiplier = 10,
                                 .read_constant = 2000,
                                 .write_multiplier = 0,
                                 .write_constant = 2000};

// The speeds the probe tries after the remembered one, in this order,
// leaving out the remembered speed.
constexpr int32_t kProbeSpeeds[] = {9600, 115200, 19200, 38400};
constexpr std::size_t kProbeAttempts = 4;
constexpr uint8_t kReaderSuccess = protocol::status::kOk;
// Longer than ser2net takes to close the device for the client before.
constexpr auto kReconnectPauseMs = std::chrono::milliseconds(200);

struct ProbeOrder {
    int32_t speeds[kProbeAttempts];
};

// The remembered speed first, then the table without it: four different
// speeds (the first four, should the remembered one be none of them).
ProbeOrder probe_order(int32_t remembered) {
    ProbeOrder order{};
    order.speeds[0] = remembered;
    std::size_t n = 1;
    for (const int32_t speed : kProbeSpeeds)
        if (speed != remembered && n < kProbeAttempts) order.speeds[n++] = speed;
    return order;
}

// The line-speed request's row for a speed; a speed the protocol does not
// name asks for the fastest.
constexpr const protocol::LineSpeed& kFallbackSpeed = *protocol::line_speed_of(115200);

const protocol::LineSpeed& line_speed_for(int32_t speed) {
    const protocol::LineSpeed* named = protocol::line_speed_of(speed);
    return named != nullptr ? *named : kFallbackSpeed;
}

// Releases the port and forgets its handle and device; false when the
// platform refused.
bool release_port() {
    ReaderContext& ctx = context();
    const bool released = ctx.port->close();
    ctx.port.reset();
    release_device();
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
    ctx.port->note_speed(speed);
    ctx.line_speed = speed;
    line_forget();
    return report_status(ST_OK);
}

// Whether the open port's line speed can be set from here.
bool port_sets_speed() {
    const ReaderContext& ctx = context();
    return ctx.port && ctx.port->sets_line_settings();
}

// Opens the device, unless another session holds it, and sets it up. The
// open's port number is resolved once, by open_reader: the device claimed
// is the device opened (the second time too, after a server turned the
// first connection away), whatever another thread maps meanwhile. A
// refused step closes the port again, so false always leaves the handle
// null.
bool set_up_port(const Device& device) {
    ReaderContext& ctx = context();
    if (!claim_device(device.name)) return false;
    ctx.port = serial_open(device);
    if (!ctx.port) {
        release_device();
        return false;
    }
    if (!ctx.port->set_queue_sizes(kQueueSize, kQueueSize) ||
        (port_sets_speed() && set_line_speed(ctx.line_speed) != 0) ||
        !ctx.port->set_timeouts(kPortTimeouts)) {
        release_port();
        return false;
    }
    ctx.port->purge(PurgeScope::everything);
    line_forget();
    return true;
}

// One more set_up_port after a pause, when the server turned the last
// connection away and this open has not tried again yet.
bool set_up_port_again(const Device& device, bool& retried) {
    if (retried || !network_turned_away()) return false;
    retried = true;
    std::this_thread::sleep_for(kReconnectPauseMs);
    if (!set_up_port(device)) return false;
    // The open goes on as if the first connection had not been made.
    thread_state().os_error = OsError{};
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
    if (const int32_t refused = session_refusal(ST_PORT_OPEN)) return report_status(refused);
    ReaderContext& ctx = context();
    if (ctx.port) return report_status(ST_ALREADY_OPEN);
    ctx.port_number = port_number;
    const Device device = resolve_port(port_number);
    bool retried = false;
    if (!set_up_port(device) && !set_up_port_again(device, retried)) return report_status(ST_PORT_OPEN);

    const int32_t remembered = ctx.line_speed;
    const ProbeOrder order = probe_order(remembered);
    // A line that brought bytes but never an answer (noise, a flood, a
    // reader that never stops sending) is no silent reader: the 10021 of
    // four failed attempts then carries an OS error that says so.
    bool heard = false;
    std::size_t attempt = 0;
    while (attempt < kProbeAttempts) {
        // set_up_port has applied the remembered speed for the first attempt;
        // a port that cannot set its speed makes every attempt at its own.
        if (attempt > 0 && port_sets_speed() && set_line_speed(order.speeds[attempt]) != 0) {
            release_port();
            return report_status(ST_PORT_OPEN);
        }
        // Composed anew each time, in a buffer of its own.
        const Answer answer = transact(protocol::code::kClockSet, {Field::hex(clock_text)});
        if (answer) return answer.report_status();
        heard = heard || ctx.last_status != ST_READ_TIMEOUT;
        if (!ctx.port->link_lost()) {
            ++attempt;
            continue;
        }
        // The probe starts again on the new connection, at the remembered
        // speed.
        release_port();
        ctx.line_speed = remembered;
        if (!set_up_port_again(device, retried)) return report_status(ST_PORT_OPEN);
        attempt = 0;
    }
    ctx.line_speed = remembered;
    release_port();
    if (heard && thread_state().os_error.code == 0) record_no_valid_answer(device.name.c_str());
    return report_status(ST_READ_TIMEOUT);
}

extern "C" int32_t ICRW_CALL close_reader(void) {
    const icrw::ExportCall call;
    begin_command(OP_CLOSE_READER);
    const Answer answer = transact(protocol::code::kCloseReader);
    if (!answer) {
        if (context().port) release_port();
        return rereport_status();
    }
    const int32_t status = answer.status_byte();
    if (!release_port()) return report_status(ST_PORT_CLOSE);
    return report_status(status);
}

// The requested speed is remembered before the request goes out, so that a
// failed exchange (no port, a silent reader) leaves it for the next
// open_reader. Only a reader that accepts (status 1) makes the port follow;
// any other status puts the remembered speed back and is reported through
// the operation's group. An open port that cannot follow the reader refuses
// the speed as a bad first argument, sending nothing (docs/behaviour.md).
extern "C" int32_t ICRW_CALL changebaudrate(int32_t speed) {
    const icrw::ExportCall call;
    begin_command(OP_CHANGE_BAUD);
    ReaderContext& ctx = context();
    if (ctx.port && !ctx.port->sets_line_settings()) return report_status(ST_PARAM1);
    const int32_t previous = ctx.line_speed;
    const protocol::LineSpeed& chosen = line_speed_for(speed);
    ctx.line_speed = chosen.bits_per_second;
    const Answer answer = transact(protocol::code::kLineSpeed, {Field::byte(chosen.code)});
    if (!answer) return rereport_status();
    if (answer.status_byte() != kReaderSuccess) {
        ctx.line_speed = previous;
        return answer.report_status();
    }
    return set_line_speed(ctx.line_speed);
}

// The port's own speed, not the remembered one: a changebaudrate whose
// exchange failed remembers the new speed for the next open_reader while
// the port stays at the old one.
extern "C" int32_t ICRW_CALL icrw_line_speed(void) {
    const icrw::ContextLock lock;
    const ReaderContext& ctx = context();
    if (!ctx.port) return 0;
    return ctx.port->sets_line_settings() ? ctx.port->speed() : -1;
}
