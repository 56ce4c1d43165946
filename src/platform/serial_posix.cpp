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
// that do not take flock at all. Both belong to the open file description,
// which a child of fork() shares: only the process that opened the port
// releases them (close). The kernel drops flock with its holder,
// and TIOCEXCL when the tty's last descriptor closes; but a pseudo-terminal
// lives as long as its master side, so there the flag would outlive a
// holder that was killed (a daemon, say) and keep every unprivileged
// program out until the pty's owner goes: on a pty, flock alone.
//
// Time-outs are deadlines. A byte's read ends at a fixed time, read
// multiplier + read constant milliseconds after it was asked for, and a
// write at write constant milliseconds after it began, whatever signals
// arrive meanwhile: the descriptor is non-blocking, every wait is a poll()
// for the time that remains, measured again on every wake-up, and EINTR
// only means "measure again". (VTIME cannot do this: the kernel restarts
// its timer after every signal, so a process with an interval timer never
// saw a silent reader time out, and a blocking write() on a stopped line
// never returned at all.)
//
// Reads take what the line already holds in one read() call into a small
// buffer that read_byte serves from, so an answer that came whole costs one
// poll() and one read() instead of a read() per byte; a buffered byte had
// arrived before its deadline. Whatever lies in the buffer past the end of
// an answer is discarded with the queues by the purge that follows it.
//
// Reads by the frame's length: once the exchange knows how many bytes the
// rest of its frame has (expect_bytes, after the start byte, LEN and the
// status byte), an empty buffer waits the time those bytes need at the
// line's speed (start, data, parity and stop bits each) and then reads once,
// instead of waking in poll() for each byte as it trickles in. The wait is
// one byte short: a sleep wakes late by the timer's slack, and the last byte
// is then waited for in poll(), which wakes as it arrives, so the frame's
// end costs no more wall time than a byte-wise read. The wait never passes
// the byte's deadline; what has not come by then is waited for again by the
// time it needs, and a line that has sent nothing in that time is waited
// for in poll() until the deadline, as before. Without a hint (the start byte, LEN)
// the port polls first and then reads: right after a request the answer is
// not there yet, and a read() first would only fail.
// The buffer can hold the keys of a trailer read, so no byte stays in it:
// a byte is zeroed as it is served, and purge, close and destruction zero
// the whole buffer (port_clear).
//
// Low latency: many USB serial adapters hold received bytes for up to
// 16 ms before passing them on, longer than a whole exchange at 115200
// bit/s. On open the port asks the driver for ASYNC_LOW_LATENCY (TIOCSSERIAL),
// which the common USB-serial drivers map to their shortest latency. A
// device that refuses (a pty, a plain UART, a driver without the request)
// is used as it is.
#include "platform/serial_port.h"
#include "platform/deadline.h"
#include "platform/posix_calls.h"
#include "platform/termios_speeds.h"
#include "platform/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <utility>


namespace icrw {

namespace {

int system_ioctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

platform::SerialIoctl& serial_ioctl() {
    static platform::SerialIoctl call = system_ioctl;
    return call;
}

// Asks the driver for its shortest receive latency; a refusal leaves the
// device as it is.
void ask_low_latency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct settings{};
    if (serial_ioctl()(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY) != 0) return;
    settings.flags |= ASYNC_LOW_LATENCY;
    serial_ioctl()(fd, TIOCSSERIAL, &settings);
#else
    (void)fd;
#endif
}



class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, std::string device) : fd_(fd), device_(std::move(device)), opener_(getpid()) {}
    ~PosixSerialPort() override {
        close();
        clear_buffer();
    }

    // The kernel sizes tty queues itself; nothing to ask for.
    bool set_queue_sizes(std::size_t, std::size_t) override { return fd_ >= 0; }

    bool read_line_settings(LineSettings& settings) override {
        if (tcgetattr(fd_, &record_) != 0) return failed(errno);
        have_record_ = true;
        // A speed the table does not hold reads as 0.
        settings.speed = platform::termios_speed(cfgetospeed(&record_)).value_or(0);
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
        const std::optional<speed_t> code = platform::termios_code(settings.speed);
        if (!code) return failed(EINVAL);
        make_raw(t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
        t.c_cflag |= settings.data_bits == 7 ? CS7 : CS8;
        if (settings.parity != Parity::none) t.c_cflag |= PARENB;
        if (settings.parity == Parity::odd) t.c_cflag |= PARODD;
        if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (cfsetispeed(&t, *code) != 0 || cfsetospeed(&t, *code) != 0) return failed(errno);
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return failed(errno);
        record_ = t;
        have_record_ = true;
        line_speed_ = settings.speed;
        bits_per_byte_ = 1 + (settings.data_bits == 7 ? 7 : 8) + (settings.parity != Parity::none ? 1 : 0) +
                         (settings.stop_bits == 2 ? 2 : 1);
        return true;
    }

    bool set_timeouts(const Timeouts& timeouts) override {
        read_timeout_ms_ = static_cast<int64_t>(timeouts.read_multiplier) + timeouts.read_constant;
        write_timeout_ms_ = static_cast<int64_t>(timeouts.write_constant);
        // Reads never wait inside read(): the waiting is poll()'s.
        termios t;
        if (tcgetattr(fd_, &t) != 0) return failed(errno);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &t) != 0) return failed(errno);
        record_ = t;
        have_record_ = true;
        return true;
    }

    // POSIX has no pending operations to abort: reads and writes here are
    // synchronous. Both scopes discard the two queues and what the read
    // buffer still holds.
    void purge(PurgeScope) override {
        tcflush(fd_, TCIOFLUSH);
        clear_buffer();
    }

    std::size_t write(const uint8_t* data, std::size_t n) override {
        std::size_t done = 0;
        const Deadline deadline(write_timeout_ms_);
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
            // The line takes no more for now: wait until it does, or until
            // the deadline.
            if (!wait_for(POLLOUT, deadline)) break;
        }
        return done;
    }

    std::size_t read_byte(uint8_t& byte) override {
        if (next_ == held_ && !fill(Deadline(read_timeout_ms_))) return 0;
        byte = buffer_[next_];
        port_clear(buffer_ + next_++, 1);
        return 1;
    }

    // The bytes the buffer holds already count as come.
    void expect_bytes(std::size_t n) override {
        const std::size_t held = held_ - next_;
        pending_ = n > held ? n - held : 0;
    }

    bool close() override {
        if (fd_ < 0) return true;
        const int fd = fd_;
        fd_ = -1;
        clear_buffer();
        // A child of fork() shares the open file description, and with it
        // the parent's hold: there only the child's descriptor goes.
        if (getpid() == opener_) {
            ioctl(fd, TIOCNXCL);
            flock(fd, LOCK_UN);
        }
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

    void clear_buffer() {
        port_clear(buffer_, sizeof buffer_);
        next_ = held_ = 0;
        pending_ = 0;
    }

    // Records the system's error of a failed step for icrw_last_os_error.
    bool failed(int error) const {
        record_os_error(error, device_.c_str());
        return false;
    }

    // Waits until the descriptor is ready for `events` or the deadline has
    // passed; false at the deadline (or when the port failed).
    bool wait_for(short events, const Deadline& deadline) const {
        for (;;) {
            const int left = deadline.left_ms();
            if (left == 0) {
                if (events == POLLOUT) failed(ETIMEDOUT);
                return false;
            }
            pollfd p{fd_, events, 0};
            const int ready = poll(&p, 1, left);
            if (ready > 0) {
                // A hung-up line without the event asked for would wake
                // every poll() at once until the deadline.
                if ((p.revents & events) == 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return failed(EIO);
                return true;
            }
            if (ready < 0 && errno != EINTR) return failed(errno);
        }
    }

    // Reads what the line holds into the empty buffer, waiting for the first
    // byte until the deadline; false when none came. With bytes pending it
    // first waits the time all but the last need on the line and reads once.
    bool fill(const Deadline& deadline) {
        next_ = held_ = 0;
        if (pending_ > 1 && line_speed_ > 0) {
            const auto until = std::chrono::steady_clock::now() + line_time(pending_ - 1);
            std::this_thread::sleep_until(std::min(deadline.at(), until));
            const Taken taken = take();
            if (taken != Taken::nothing) return taken == Taken::some;
        }
        for (;;) {
            if (!wait_for(POLLIN, deadline)) return false;
            const Taken taken = take();
            if (taken != Taken::nothing) return taken == Taken::some;
        }
    }

    // The time n bytes take on the line at its speed.
    std::chrono::nanoseconds line_time(std::size_t n) const {
        constexpr int64_t kNanosecondsPerSecond = 1000000000;
        return std::chrono::nanoseconds(static_cast<int64_t>(n) * bits_per_byte_ * kNanosecondsPerSecond /
                                        line_speed_);
    }

    enum class Taken { some, nothing, failed };

    // One read() of what the line holds into the empty buffer.
    Taken take() {
        const ssize_t r = ::read(fd_, buffer_, sizeof buffer_);
        if (r > 0) {
            held_ = static_cast<std::size_t>(r);
            pending_ = pending_ > held_ ? pending_ - held_ : 0;
            return Taken::some;
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN) {
            failed(errno);
            return Taken::failed;
        }
        return Taken::nothing;
    }

    int fd_;
    std::string device_;
    pid_t opener_;  // the process that took the locks
    termios record_{};
    bool have_record_ = false;
    int64_t read_timeout_ms_ = 2010;
    int64_t write_timeout_ms_ = 2000;
    // An answer is at most 256 bytes; what comes beyond waits in the tty.
    uint8_t buffer_[256] = {};
    std::size_t next_ = 0;
    std::size_t held_ = 0;
    // The bytes of the frame under way that have not reached the buffer
    // yet, as the exchange announced them; 0 for no hint.
    std::size_t pending_ = 0;
    // The line as write_line_settings last set it; 0 before.
    int32_t line_speed_ = 0;
    int64_t bits_per_byte_ = 10;
};

// Linux numbers the slaves of its pseudo-terminals with majors 136 to 143.
bool is_pty_slave(int fd) {
#if defined(__linux__)
    constexpr unsigned kFirstPtyMajor = 136;
    constexpr unsigned kLastPtyMajor = 143;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kFirstPtyMajor &&
           major(st.st_rdev) <= kLastPtyMajor;
#else
    (void)fd;
    return false;
#endif
}

bool take_exclusive(int fd) { return is_pty_slave(fd) || ioctl(fd, TIOCEXCL) == 0; }

}  // namespace

std::string serial_platform_device(int32_t port_number) { return "/dev/ttyS" + std::to_string(port_number - 1); }

std::unique_ptr<SerialPort> serial_platform_open(const std::string& device) {
    // Non-blocking for good: the open is not held by a line without
    // carrier, and every read and write waits in poll() for a deadline.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        record_os_error(errno, device.c_str());
        return nullptr;
    }
    // Each step's error is taken before close() can change errno.
    int error = 0;
    if (!isatty(fd)) error = ENOTTY;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !take_exclusive(fd)) error = errno;
    if (error != 0) {
        ::close(fd);
        record_os_error(error, device.c_str());
        return nullptr;
    }
    ask_low_latency(fd);
    return std::make_unique<PosixSerialPort>(fd, device);
}

void platform::posix_set_serial_ioctl(platform::SerialIoctl call) {
    serial_ioctl() = call != nullptr ? call : system_ioctl;
}

}  // namespace icrw
