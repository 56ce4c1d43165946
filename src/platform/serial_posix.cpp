// POSIX implementation of the serial seam (termios).
//
// Port naming: COM n is /dev/ttyS<n-1> unless the caller mapped n to another
// device with icrw_map_port (a USB adapter, a pseudo-terminal in tests).
//
// No sharing: Windows opens a COM port exclusively, POSIX does not. Two
// locks make a second opener fail here too: flock(LOCK_EX | LOCK_NB) refuses
// any other open file description (another process, or this one opening the
// device again), and TIOCEXCL makes the kernel refuse further open() calls
// of the tty by unprivileged processes, which closes the window for programs
// that do not take flock at all.
//
// Time-outs: a read of one byte waits up to read_multiplier + read_constant
// milliseconds. Raw mode with VMIN = 0 and VTIME in tenths of a second gives
// exactly that shape in the read() call itself, with no poll() before each
// byte (measurably cheaper on the one-byte reads the protocol makes).
#include "platform/serial_port.h"
#include "platform/files.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>


namespace icrw {

namespace {


// COM n is /dev/ttyS<n-1> unless the caller has mapped it elsewhere.
std::string device_for(int32_t port_number) {
    std::string mapped = serial_mapped_device(port_number);
    if (!mapped.empty()) return mapped;
    return "/dev/ttyS" + std::to_string(port_number - 1);
}

struct SpeedCode {
    int32_t bits_per_second;
    speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
    {230400, B230400},
};

bool speed_code(int32_t bits_per_second, speed_t& code) {
    for (const SpeedCode& s : kSpeeds)
        if (s.bits_per_second == bits_per_second) {
            code = s.code;
            return true;
        }
    return false;
}

int32_t speed_value(speed_t code) {
    for (const SpeedCode& s : kSpeeds)
        if (s.code == code) return s.bits_per_second;
    return 0;
}

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, std::string device) : fd_(fd), device_(std::move(device)) {}
    ~PosixSerialPort() override { close(); }

    // The kernel sizes tty queues itself; nothing to ask for.
    bool set_queue_sizes(std::size_t, std::size_t) override { return fd_ >= 0; }

    bool read_line_settings(LineSettings& settings) override {
        if (tcgetattr(fd_, &record_) != 0) return failed(errno);
        have_record_ = true;
        settings.speed = speed_value(cfgetospeed(&record_));
        switch (record_.c_cflag & CSIZE) {
            case CS5: settings.data_bits = 5; break;
            case CS6: settings.data_bits = 6; break;
            case CS7: settings.data_bits = 7; break;
            default: settings.data_bits = 8; break;
        }
        settings.parity = (record_.c_cflag & PARENB) == 0 ? Parity::none
                          : (record_.c_cflag & PARODD) != 0 ? Parity::odd
                                                            : Parity::even;
        settings.stop_bits = (record_.c_cflag & CSTOPB) != 0 ? 2 : 1;
        return true;
    }

    bool write_line_settings(const LineSettings& settings) override {
        if (!have_record_ && tcgetattr(fd_, &record_) != 0) return failed(errno);
        termios t = record_;
        speed_t code;
        if (!speed_code(settings.speed, code)) return failed(EINVAL);
        make_raw(t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
        t.c_cflag |= settings.data_bits == 7 ? CS7 : CS8;
        if (settings.parity != Parity::none) t.c_cflag |= PARENB;
        if (settings.parity == Parity::odd) t.c_cflag |= PARODD;
        if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = vtime_;
        if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return failed(errno);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return failed(errno);
        record_ = t;
        have_record_ = true;
        return true;
    }

    bool set_timeouts(const Timeouts& timeouts) override {
        // VTIME counts tenths of a second, at most 25.5 s; round down so a
        // read never waits longer than the time-out asked for.
        const uint32_t ms = timeouts.read_multiplier + timeouts.read_constant;
        vtime_ = static_cast<cc_t>(ms / 100 > 255 ? 255 : ms / 100);
        write_timeout_ms_ = static_cast<int>(timeouts.write_constant);
        termios t;
        if (tcgetattr(fd_, &t) != 0) return failed(errno);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = vtime_;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return failed(errno);
        record_ = t;
        have_record_ = true;
        return true;
    }

    // POSIX has no pending operations to abort: reads and writes here are
    // synchronous. Both scopes discard the two queues.
    void purge(PurgeScope) override { tcflush(fd_, TCIOFLUSH); }

    std::size_t write(const uint8_t* data, std::size_t n) override {
        // A blocking write normally takes the whole frame at once; only a
        // stalled line makes it come back short, and then the rest gets what
        // remains of the write time-out.
        std::size_t done = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(write_timeout_ms_);
        while (done < n) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno != EINTR && errno != EAGAIN) {
                failed(errno);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                failed(ETIMEDOUT);
                break;
            }
        }
        return done;
    }

    std::size_t read_byte(uint8_t& byte) override {
        for (;;) {
            const ssize_t r = ::read(fd_, &byte, 1);
            if (r == 1) return 1;
            if (r < 0 && errno == EINTR) continue;
            // A silent line is a time-out, not a failure of the port.
            if (r < 0) failed(errno);
            return 0;
        }
    }

    bool close() override {
        if (fd_ < 0) return true;
        const int fd = fd_;
        fd_ = -1;
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
        if (::close(fd) != 0) return failed(errno);
        return true;
    }

private:
    // Raw 8-bit line: no input or output processing, no echo, no signals,
    // receiver on, modem lines ignored, and HUPCL off so closing the port
    // does not drop them.
    static void make_raw(termios& t) {
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY | INPCK);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD;
    }

    // Records the system's error of a failed step for icrw_last_os_error.
    bool failed(int error) const {
        record_os_error(error, device_.c_str());
        return false;
    }

    int fd_;
    std::string device_;
    termios record_{};
    bool have_record_ = false;
    cc_t vtime_ = 20;
    int write_timeout_ms_ = 2000;
};

}  // namespace

std::unique_ptr<SerialPort> serial_platform_open(int32_t port_number) {
    if (port_number < kFirstPortNumber || port_number > kLastPortNumber) return nullptr;
    std::string device = device_for(port_number);
    // O_NONBLOCK only for the open itself, so that a line without carrier
    // does not hold it; reads and writes are blocking with time-outs.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        record_os_error(errno, device.c_str());
        return nullptr;
    }
    // Each step's error is taken before close() can change errno.
    int error = 0;
    if (!isatty(fd)) error = ENOTTY;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) error = errno;
    else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        record_os_error(error, device.c_str());
        return nullptr;
    }
    return std::make_unique<PosixSerialPort>(fd, std::move(device));
}

// open(2) rather than fopen, so that the mode of a new file is 0600 from
// its first moment: a chmod after fopen would leave a window in which
// another user could open it for reading.
std::FILE* platform_open_trace_file(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "wb+");
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace icrw
