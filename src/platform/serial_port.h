// The one platform seam: a serial port as the frame exchange and the reader
// connection need it.
//
// Everything above this interface is portable. serial_posix.cpp and
// serial_win32.cpp are the only files that know termios or HANDLE; tests put
// a scripted port behind the same interface through serial_set_factory. A
// COM number mapped to a URL opens a network line (network_port.h), whose
// sockets only net_posix.cpp and net_win32.cpp know. The trace file, the
// one other service whose behaviour differs by platform, opens in
// files_posix.cpp and files_win32.cpp (platform/files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "icrw/icrw_ext.h"

namespace icrw {

enum class Parity { none, odd, even };

// The portable fields of the port's line-settings record. A port keeps the
// whole platform record it last read, so writing these back leaves every
// other setting as the port reported it.
struct LineSettings {
    int32_t speed = 0;  // bits per second
    int data_bits = 8;
    Parity parity = Parity::none;
    int stop_bits = 1;
};

// Time-outs in milliseconds, as the reader connection sets them: a read of
// n bytes waits at most read_multiplier * n + read_constant.
struct Timeouts {
    uint32_t read_interval = 0;
    uint32_t read_multiplier = 0;
    uint32_t read_constant = 0;
    uint32_t write_multiplier = 0;
    uint32_t write_constant = 0;
};

enum class PurgeScope {
    buffers,     // discard unsent output and unread input
    everything,  // also abort pending reads and writes
};

// Zeroes bytes a port held, with volatile writes: a store to a buffer that
// is about to be freed is otherwise a dead store the compiler may drop, and
// what a port buffers can be the keys of a trailer read. Every port clears
// what it buffered on purge, close and destruction.
inline void port_clear(uint8_t* bytes, std::size_t n) {
    volatile uint8_t* v = bytes;
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

class SerialPort {
public:
    virtual ~SerialPort() = default;
    virtual bool set_queue_sizes(std::size_t input, std::size_t output) = 0;
    virtual bool read_line_settings(LineSettings& settings) = 0;
    virtual bool write_line_settings(const LineSettings& settings) = 0;
    virtual bool set_timeouts(const Timeouts& timeouts) = 0;
    virtual void purge(PurgeScope scope) = 0;
    // Number of bytes written; fewer than n after a failure or time-out.
    virtual std::size_t write(const uint8_t* data, std::size_t n) = 0;
    // Reads exactly one byte: 1, or 0 when none came within the time-out.
    virtual std::size_t read_byte(uint8_t& byte) = 0;
    // Releases the port; false when the platform refused.
    virtual bool close() = 0;
    // Whether write_line_settings reaches the line. A raw TCP line's
    // settings are its device server's: the library neither sets nor knows
    // its speed, and reports it as unknown.
    virtual bool sets_line_settings() const { return true; }
    // Whether the line is gone for good until close: a network line whose
    // connection failed or ended. A local port never says so.
    virtual bool link_lost() const { return false; }

    // The speed of the last line settings the reader connection wrote and
    // the port took; 0 before any.
    int32_t speed() const { return speed_; }
    void note_speed(int32_t speed) { speed_ = speed; }

private:
    int32_t speed_ = 0;
};

// COM port numbers the library accepts.
inline constexpr int32_t kFirstPortNumber = 1;
inline constexpr int32_t kLastPortNumber = ICRW_PORT_MAX;

// Opens COM port_number (kFirstPortNumber..kLastPortNumber) for reading and
// writing, unshared;
// null when the device does not exist or is in use.
std::unique_ptr<SerialPort> serial_open(int32_t port_number);

// Test seam: replaces serial_open's platform implementation; an empty
// function restores it.
using SerialFactory = std::function<std::unique_ptr<SerialPort>(int32_t port_number)>;
void serial_set_factory(SerialFactory factory);

// The device that icrw_map_port mapped COM port_number to (a path, or a
// network line's URL) in the calling thread's session (else in the default
// session); empty when it is not mapped and the platform's own name for the
// number applies.
std::string serial_mapped_device(int32_t port_number);

// The device that serial_open opens for COM port_number: the mapped one,
// else the platform's own name ("/dev/ttyS<n-1>", "\\.\COMn").
std::string serial_device_name(int32_t port_number);

// Drops the mappings of a session that has been freed.
void serial_forget_port_map(int32_t session);

// The platform implementation behind serial_open.
std::unique_ptr<SerialPort> serial_platform_open(int32_t port_number);

}  // namespace icrw
