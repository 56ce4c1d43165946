// What the libFuzzer targets share: the input reader, a serial port whose
// line is the fuzz input, exactly sized buffers and the checks.
//
// The port checks every frame the library writes against the frame rules
// (start byte, LEN agreeing with the frame's length, BCC, end byte) and
// then answers it with the next bytes of the input. Buffers handed to the
// library are heap blocks of exactly the size its interface documents, so
// AddressSanitizer reports a write one byte past that size. A failed check
// prints what broke and traps, which libFuzzer records as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial_port.h"

namespace icrw::fuzz {

// Stops the run with a message when `ok` is false.
void check(bool ok, const char* what);

// The fuzz input, read front to back; reads past its end give zero bytes.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return used_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[used_++]; }
    uint16_t uint16();  // two bytes, the first most significant
    int32_t int32();    // four bytes, the first least significant
    // Up to n bytes, fewer when the input ends first.
    std::string bytes(std::size_t n);

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// Checks one written frame: 60 LEN ... BCC 03 with LEN + 4 bytes in all,
// at most 257 of them.
void check_frame(const uint8_t* frame, std::size_t n);

// A port whose line is the input. Each complete write is answered by one
// record of the input: a count byte, then that many bytes made readable.
// Count 0 is a silent reader; kShortWrite makes the write come back short,
// as a write time-out would.
class FuzzPort final : public SerialPort {
public:
    static constexpr uint8_t kShortWrite = 0xFF;

    explicit FuzzPort(Input& input) : input_(input) {}
    bool set_queue_sizes(std::size_t, std::size_t) override { return true; }
    bool read_line_settings(LineSettings& settings) override;
    bool write_line_settings(const LineSettings& settings) override;
    bool set_timeouts(const Timeouts&) override { return true; }
    void purge(PurgeScope) override { readable_.clear(); next_ = 0; }
    std::size_t write(const uint8_t* data, std::size_t n) override;
    std::size_t read_byte(uint8_t& byte) override;
    bool close() override { return true; }

private:
    Input& input_;
    std::string readable_;
    std::size_t next_ = 0;
    int32_t speed_ = 115200;
};

// Starts an input from a freshly loaded library: open_reader's ports come
// from `input`, and with `port_open` a port is attached already, as after a
// successful open_reader. The trace may be switched on into a file of a
// private temporary folder.
void begin_input(Input& input, bool port_open, bool trace_on);
// Releases the port and the trace, as an unload would.
void end_input();
// Drops the attached port, as a closed reader leaves it.
void detach_port();

// Path of the trace file in the private temporary folder, and a path in a
// folder that does not exist.
const char* trace_path();
const char* missing_trace_path();

// Checks the state every export leaves: both retry counters back at 0.
void check_counters_clear();
// Checks a result of report_status: 0, 1 or -1.
void check_result(int32_t result);

// A heap block of exactly `size` bytes filled with a marker, or a null
// pointer. Writing one byte past `size` is an AddressSanitizer report.
class Buffer {
public:
    static constexpr char kFill = 'Z';

    static Buffer null() { return Buffer(); }
    explicit Buffer(std::size_t size);
    // A buffer holding `content` and a NUL, exactly that long.
    static Buffer text(const std::string& content);
    // A buffer holding exactly `content`, no terminator.
    static Buffer bytes(const std::string& content);

    char* chars() const { return data_.get(); }
    unsigned char* uchars() const { return reinterpret_cast<unsigned char*>(data_.get()); }
    int32_t* int32s() const { return reinterpret_cast<int32_t*>(data_.get()); }
    uint32_t* uint32s() const { return reinterpret_cast<uint32_t*>(data_.get()); }
    std::size_t size() const { return size_; }
    bool is_null() const { return data_ == nullptr; }
    // A text output: NUL-terminated within the buffer, or never written.
    void check_text_or_untouched(const char* what) const;

private:
    Buffer() = default;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace icrw::fuzz
