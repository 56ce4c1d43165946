// The one platform seam: a serial port as the frame exchange and the reader
// connection need it.
//
// Everything above this interface is portable. serial_posix.cpp and
// serial_win32.cpp are the only files that know termios or HANDLE; tests put
// a scripted port behind the same interface through serial_set_factory. A
// port opens the Device its COM number was resolved to once (device.h,
// core/port_map.h): a URL opens a network line (network_port.h), whose
// sockets only net_posix.cpp and net_win32.cpp know. The trace file, the
// one other service whose behaviour differs by platform, opens in
// files_posix.cpp and files_win32.cpp (platform/files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device.h"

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
    // The caller is about to read the n further bytes of one frame, one
    // read_byte each: a port may wait for them together, for the time they
    // need on the line, instead of waking for each. A hint only: every
    // read_byte keeps its own deadline and returns one byte.
    virtual void expect_bytes(std::size_t n) { (void)n; }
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

// Opens the device a COM number was resolved to for reading and writing,
// unshared: the network line its address names, else the platform's
// device of that name; null when the device does not exist or is in use.
std::unique_ptr<SerialPort> serial_open(const Device& device);

// Test seam: replaces serial_open's own implementation; an empty function
// restores it.
using SerialFactory = std::function<std::unique_ptr<SerialPort>(const Device& device)>;
void serial_set_factory(SerialFactory factory);

// The platform's own name for COM port_number ("/dev/ttyS<n-1>",
// "\\.\COMn"), which applies where the caller has mapped the number to
// nothing else.
std::string serial_platform_device(int32_t port_number);

// The platform implementation behind serial_open: opens the device path.
std::unique_ptr<SerialPort> serial_platform_open(const std::string& device);

}  // namespace icrw
