// The serial line the simulator serves: a new pseudo-terminal pair or a
// given serial device (POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/pacer.h"
#include "sim/session.h"

namespace sim {

class SerialLine final : public Line {
public:
    // A new pseudo-terminal, raw, at speed; path() names its slave, which
    // the host opens as its serial port.
    static std::unique_ptr<SerialLine> open_pty(int32_t speed, std::string& error);
    static std::unique_ptr<SerialLine> open_device(const std::string& path, int32_t speed, std::string& error);
    ~SerialLine() override;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The speed the host's end is set to; 0 for a device, whose far end
    // cannot be seen from here.
    int32_t host_speed() const;
    // Up to n bytes that have arrived; 0 when none, -1 on a line error.
    // When paced, the answer to them waits for the moment they would all
    // have come in on a real line: ten bits a byte after the ones before.
    long read(uint8_t* buffer, std::size_t n);

    // Pacing as a real reader: bytes (pty only; a device's own UART paces
    // a device) take their wire time both ways, and each answer leaves
    // latency after the last byte of the request.
    void set_pacing(bool bytes, std::chrono::microseconds latency);

    void send(std::span<const uint8_t> bytes) override;
    void set_speed(int32_t bits_per_second) override;

private:
    SerialLine(int fd, int slave_fd, std::string path, int32_t speed)
        : fd_(fd), slave_fd_(slave_fd), path_(std::move(path)), pacer_(speed) {}
    void send_now(std::span<const uint8_t> bytes);

    int fd_;        // the master, or the device
    int slave_fd_;  // pty only: held open by the simulator itself
    std::string path_;
    Pacer pacer_;  // at the reader's speed
};

}  // namespace sim
