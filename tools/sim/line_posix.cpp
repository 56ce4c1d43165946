// POSIX serial line of the simulator (see line_posix.h).
//
// Pseudo-terminal: the simulator holds the master and, for its whole life,
// one descriptor of the slave. The host library opens and closes the slave
// for every session; without a slave descriptor of our own, each last close
// would hang up the line and reset its settings, and reads on the master
// would fail with EIO until the next open. That descriptor takes no flock
// and no TIOCEXCL, so the host can still lock the port for itself.
//
// Line speed: on Linux the termios of a pty master are those of its slave,
// so tcgetattr on the master shows the speed the host has set on its end.
// The simulator compares it with its own speed for every request, which
// is how a wrong speed "garbles" a request on a pty. The simulator never
// sets the slave's speed after start-up: following the host would hide a
// host that forgot to switch.
#include "sim/line_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/termios_speeds.h"

namespace sim {

namespace {


// A speed outside the table never equals the reader's.
constexpr int32_t kUnknownSpeed = -1;

// Raw 8N1: no input or output processing, no echo (an echo would send every
// answer straight back as a request), receiver on, modem lines ignored,
// HUPCL off; reads return what is there.
bool line_configure(int fd, int32_t speed) {
    termios t{};
    const std::optional<speed_t> code = icrw::platform::termios_code(speed);
    if (tcgetattr(fd, &t) != 0 || !code) return false;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return cfsetispeed(&t, *code) == 0 && cfsetospeed(&t, *code) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// An absolute sleep: deadlines made from a start time do not add up the
// overshoot of each sleep.
void pacer_sleep_until(std::chrono::steady_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec t{static_cast<time_t>(since_epoch / 1000000000), static_cast<long>(since_epoch % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// A sleep can wake a few hundred microseconds late on a loaded or virtual
// machine; the moment an answer is complete is what the host sees, so that
// one is waited for by sleeping to just before it and spinning the rest.
constexpr auto kSpinMargin = std::chrono::microseconds(500);

void pacer_wait_until(std::chrono::steady_clock::time_point when) {
    if (when - std::chrono::steady_clock::now() > kSpinMargin) pacer_sleep_until(when - kSpinMargin);
    while (std::chrono::steady_clock::now() < when) {
    }
}

std::unique_ptr<SerialLine> SerialLine::open_pty(int32_t speed, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        error = errno_text("posix_openpt");
        return nullptr;
    }
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        error = errno_text("pseudo-terminal set-up");
        close(master);
        return nullptr;
    }
    std::string path = name;
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !line_configure(slave, speed) || fcntl(master, F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(master, F_SETFD, FD_CLOEXEC) != 0) {
        error = errno_text(path.c_str());
        if (slave >= 0) close(slave);
        close(master);
        return nullptr;
    }
    return std::unique_ptr<SerialLine>(new SerialLine(master, slave, std::move(path), speed));
}

std::unique_ptr<SerialLine> SerialLine::open_device(const std::string& path, int32_t speed, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(path.c_str());
        return nullptr;
    }
    if (!isatty(fd) || !line_configure(fd, speed)) {
        error = path + ": not a serial device that takes " + std::to_string(speed) + " bps";
        close(fd);
        return nullptr;
    }
    tcflush(fd, TCIOFLUSH);
    return std::unique_ptr<SerialLine>(new SerialLine(fd, -1, path, speed));
}

SerialLine::~SerialLine() {
    if (slave_fd_ >= 0) close(slave_fd_);
    close(fd_);
}

int32_t SerialLine::host_speed() const {
    if (slave_fd_ < 0) return 0;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return kUnknownSpeed;
    return icrw::platform::termios_speed(cfgetospeed(&t)).value_or(kUnknownSpeed);
}

long SerialLine::read(uint8_t* buffer, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd_, buffer, n);
        // The host wrote them at once; on a real line the last of them
        // would come in only after the ones before.
        if (r > 0) pacer_.received(static_cast<std::size_t>(r));
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void SerialLine::set_pacing(bool bytes, std::chrono::microseconds latency) {
    // A device's own UART paces a device.
    pacer_.set(bytes && slave_fd_ >= 0, latency);
}

void SerialLine::send(std::span<const uint8_t> bytes) {
    pacer_.send(bytes, [this](std::span<const uint8_t> b) { send_now(b); });
}

// A host that stops reading must not stall the reader: what the line does
// not take within kSendTimeoutMs is dropped, as a real line would lose it.
void SerialLine::send_now(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, kSendTimeoutMs) <= 0) return;
    }
}

// On a device the reader's speed is the line's: once the answer has left at
// the old speed, the line changes. On a pty the host sets its own end.
void SerialLine::set_speed(int32_t bits_per_second) {
    pacer_.set_speed(bits_per_second);
    if (slave_fd_ >= 0) return;
    tcdrain(fd_);
    line_configure(fd_, bits_per_second);
}

}  // namespace sim
