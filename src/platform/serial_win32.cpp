// Win32 implementation of the serial seam (kernel32 communications API).
//
// A port is the device "\\.\COM<n>" (or the device the caller mapped
// COM n to with icrw_map_port), opened for reading and writing with no
// sharing (Windows refuses a second opener of a COM port by itself, which the
// POSIX side has to imitate with locks), existing devices only, synchronous.
// Each operation of SerialPort is one call of the API: the reader connection
// makes the set-up of open_reader out of them (queues, line settings,
// time-outs, purge), and the frame exchange purges, writes whole frames and
// reads single bytes.
//
// Reads by the frame's length: after a request the first read asks for the
// answer's start byte, LEN and status byte in one ReadFile (no answer is
// shorter, so nothing of the next is taken); once the exchange says how
// many bytes the rest of the frame has (expect_bytes), the next read asks
// for all of them in one ReadFile. Both wait under the port's own
// time-outs (10 ms a byte and 2000 ms), and the bytes are then served one
// by one, each still one read of the exchange, which skips noise before the
// start byte as before. A ReadFile that returns fewer (a line that fell
// silent, mid-frame or before the answer) has waited the port's whole
// time-out: once its bytes are served, the next read reports the silence
// at once rather than wait a second time. (A ReadFile of "whatever has arrived" would need interval
// time-outs that Wine does not honour: it waits for the count.) The buffer
// can hold the keys of a trailer read: each byte is cleared as it is
// served, and the whole buffer on purge, close and destruction.
//
// Line settings: GetCommState reads the whole DCB; the port keeps it, and
// write_line_settings changes only speed, byte size, parity and stop bits in
// that record before SetCommState, so every other setting of the port stays
// as the driver reported it.
#include "platform/serial_port.h"
#include "platform/threads.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace icrw {

namespace {

// "\\.\COM256" and its terminator.
constexpr std::size_t kDeviceNameSize = 16;

BYTE parity_code(Parity parity) {
    switch (parity) {
        case Parity::odd: return ODDPARITY;
        case Parity::even: return EVENPARITY;
        case Parity::none: break;
    }
    return NOPARITY;
}

Parity parity_of(BYTE code) {
    switch (code) {
        case ODDPARITY: return Parity::odd;
        case EVENPARITY: return Parity::even;
        default: return Parity::none;
    }
}

class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(HANDLE handle, std::string device) : handle_(handle), device_(std::move(device)) {}
    ~Win32SerialPort() override {
        close();
        clear_buffer();
    }

    bool set_queue_sizes(std::size_t input, std::size_t output) override {
        return SetupComm(handle_, static_cast<DWORD>(input), static_cast<DWORD>(output)) != 0 || failed();
    }

    bool read_line_settings(LineSettings& settings) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(handle_, &dcb) == 0) return failed();
        dcb_ = dcb;
        have_dcb_ = true;
        settings.speed = static_cast<int32_t>(dcb.BaudRate);
        settings.data_bits = dcb.ByteSize;
        settings.parity = parity_of(dcb.Parity);
        settings.stop_bits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
        return true;
    }

    bool write_line_settings(const LineSettings& settings) override {
        if (!have_dcb_) {
            LineSettings ignored;
            if (!read_line_settings(ignored)) return false;
        }
        DCB dcb = dcb_;
        dcb.BaudRate = static_cast<DWORD>(settings.speed);
        dcb.ByteSize = static_cast<BYTE>(settings.data_bits);
        dcb.Parity = parity_code(settings.parity);
        dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        if (SetCommState(handle_, &dcb) == 0) return failed();
        dcb_ = dcb;
        return true;
    }

    bool set_timeouts(const Timeouts& timeouts) override {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = timeouts.read_interval;
        t.ReadTotalTimeoutMultiplier = timeouts.read_multiplier;
        t.ReadTotalTimeoutConstant = timeouts.read_constant;
        t.WriteTotalTimeoutMultiplier = timeouts.write_multiplier;
        t.WriteTotalTimeoutConstant = timeouts.write_constant;
        return SetCommTimeouts(handle_, &t) != 0 || failed();
    }

    void purge(PurgeScope scope) override {
        clear_buffer();
        DWORD flags = PURGE_TXCLEAR | PURGE_RXCLEAR;
        if (scope == PurgeScope::everything) flags |= PURGE_TXABORT | PURGE_RXABORT;
        PurgeComm(handle_, flags);
    }

    std::size_t write(const uint8_t* data, std::size_t n) override {
        DWORD written = 0;
        if (WriteFile(handle_, data, static_cast<DWORD>(n), &written, nullptr) == 0) {
            failed();
            return 0;
        }
        // The write time-out ends a write short without an error of its own.
        if (written < n) record_os_error(ERROR_TIMEOUT, device_.c_str());
        if (written == n) {
            pending_ = kAnswerHead;
            short_read_ = false;
        }
        return written;
    }

    std::size_t read_byte(uint8_t& byte) override {
        if (next_ == held_ && pending_ > 0) fill_buffer();
        if (next_ < held_) {
            byte = buffer_[next_];
            port_clear(&buffer_[next_], 1);
            ++next_;
            return 1;
        }
        // The bytes asked for together did not all come within the port's
        // time-out: the line fell silent, and the next byte has had its
        // time already.
        if (short_read_) {
            short_read_ = false;
            return 0;
        }
        DWORD got = 0;
        // A read that times out succeeds with no byte: a silent line, not a
        // failure of the port.
        if (ReadFile(handle_, &byte, 1, &got, nullptr) == 0) {
            failed();
            return 0;
        }
        return got == 1 ? 1 : 0;
    }

    void expect_bytes(std::size_t n) override {
        const std::size_t held = held_ - next_;
        pending_ = n > held ? std::min(n - held, kBufferSize) : 0;
    }

    bool close() override {
        clear_buffer();
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) != 0 || failed();
    }

private:
    // The rest of a frame, at most kBufferSize bytes: one frame's worth.
    static constexpr std::size_t kBufferSize = 256;
    // Start byte, LEN and status byte: what every answer begins with.
    static constexpr std::size_t kAnswerHead = 3;

    // One ReadFile for the bytes the exchange said are coming.
    void fill_buffer() {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(pending_);
        pending_ = 0;
        next_ = held_ = 0;
        if (ReadFile(handle_, buffer_, want, &got, nullptr) == 0) {
            failed();
            short_read_ = true;
            return;
        }
        held_ = got;
        short_read_ = got < want;
    }

    void clear_buffer() {
        port_clear(buffer_, sizeof buffer_);
        next_ = held_ = pending_ = 0;
        short_read_ = false;
    }

    // Records GetLastError() of the failed call for icrw_last_os_error.
    bool failed() const {
        record_os_error(static_cast<int32_t>(GetLastError()), device_.c_str());
        return false;
    }

    HANDLE handle_;
    std::string device_;
    DCB dcb_{};
    bool have_dcb_ = false;
    uint8_t buffer_[kBufferSize] = {};
    std::size_t held_ = 0;     // bytes in buffer_
    std::size_t next_ = 0;     // the next one to serve
    std::size_t pending_ = 0;  // bytes expect_bytes announced, not yet read
    bool short_read_ = false;  // the last ReadFile for several bytes timed out short
};

}  // namespace

std::string serial_platform_device(int32_t port_number) {
    char name[kDeviceNameSize];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(port_number));
    return name;
}

std::unique_ptr<SerialPort> serial_platform_open(const std::string& device) {
    const HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        record_os_error(static_cast<int32_t>(GetLastError()), device.c_str());
        return nullptr;
    }
    return std::make_unique<Win32SerialPort>(handle, device);
}

}  // namespace icrw
