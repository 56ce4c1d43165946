// icrw-sim: a virtual card reader with a virtual card on a serial line.
//
// Developers of card applications run it instead of a reader: it opens a
// pseudo-terminal (or serves a serial device, or listens on a TCP socket),
// prints the path (or the URL) on the first line of standard output and
// answers the host library's frames until its standard input ends or it
// gets SIGTERM or SIGINT. Everything that decides what to answer is in the
// portable core (session, reader, card) and program.cpp; this file is the
// POSIX event loop around it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/line_posix.h"
#include "sim/line_tcp.h"
#include "sim/listen_address.h"
#include "sim/program.h"

namespace {

using sim::fail;
using sim::kExitFailure;
using sim::kExitUsage;

constexpr std::size_t kReadChunk = 512;

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 1;
    // Nothing to do if the pipe is full: one byte already says stop.
    [[maybe_unused]] const ssize_t w = write(stop_pipe[1], &byte, 1);
}

bool signals_install() {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGTTIN ignored: as a background job on a terminal, reading standard
    // input then fails with EIO instead of stopping the simulator. SIGXFSZ
    // ignored: a file size limit makes a save fail, not the simulator.
    return sigaction(SIGTERM, &stop, nullptr) == 0 && sigaction(SIGINT, &stop, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGTTIN, &ignore, nullptr) == 0 &&
           sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto options = sim::program_options(argc, argv, exit_code);
    if (!options) return exit_code;
    const auto program = sim::Program::make(*options, exit_code);
    if (!program) return exit_code;

    std::string error;
    std::unique_ptr<sim::SerialLine> serial;
    std::unique_ptr<sim::TcpServer> tcp;
    if (!options->listen.empty()) {
        const auto address = sim::listen_address_parse(options->listen, error);
        if (!address) return fail(kExitUsage, "--listen: " + error);
        tcp = sim::TcpServer::listen(*address, options->baud, error);
        if (!tcp) return fail(kExitFailure, error);
    } else {
        serial = options->device.empty() ? sim::SerialLine::open_pty(options->baud, error)
                                         : sim::SerialLine::open_device(options->device, options->baud, error);
        if (!serial) return fail(kExitFailure, error);
    }
    if (!signals_install()) return fail(kExitFailure, std::string("signals: ") + std::strerror(errno));
    const auto latency = std::chrono::milliseconds(options->latency());
    if (serial) serial->set_pacing(options->pace, latency);
    if (tcp) tcp->set_pacing(options->pace, latency);
    // Wake-ups to the microsecond: the line is paced by sleeps.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    sim::Session& session = program->session();
    std::printf("%s\n", serial ? serial->path().c_str() : tcp->url().c_str());
    std::fflush(stdout);

    bool watch_stdin = true;
    uint8_t buffer[kReadChunk];
    for (;;) {
        // The line: the serial line, or the socket's client and listener.
        const int line_fd = serial ? serial->fd() : static_cast<int>(tcp->client());
        const int listen_fd = tcp ? static_cast<int>(tcp->listener()) : -1;
        pollfd fds[4] = {{line_fd, POLLIN, 0},
                         {stop_pipe[0], POLLIN, 0},
                         {watch_stdin ? 0 : -1, POLLIN, 0},
                         {listen_fd, POLLIN, 0}};
        const int ready = poll(fds, 4, session.partial() ? sim::Session::kIdleResetMs : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(kExitFailure, std::string("poll: ") + std::strerror(errno));
        if (ready == 0) {
            session.line_idle();
            continue;
        }
        if (fds[0].revents != 0 && serial) {
            const long n = serial->read(buffer, sizeof buffer);
            if (n < 0) return fail(kExitFailure, serial->path() + ": " + std::strerror(errno));
            // Only a device can hang up: the pty's slave is held open here.
            if (n == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0)
                return fail(kExitFailure, serial->path() + ": the line hung up");
            session.receive({buffer, static_cast<std::size_t>(n)}, serial->host_speed(), *serial);
        }
        if (fds[0].revents != 0 && tcp) {
            const long n = tcp->read(buffer, sizeof buffer);
            // A client that left takes its half frame with it; the reader
            // and the card stay as they were for the next one.
            if (n < 0) session.line_idle();
            // A socket shows no line speed (0): the host counts as at the reader's.
            if (n > 0) session.receive({buffer, static_cast<std::size_t>(n)}, 0, *tcp);
        }
        if (fds[3].revents != 0) {
            std::string refusal;
            tcp->accept(refusal);
            if (!refusal.empty()) std::fprintf(stderr, "icrw-sim: %s\n", refusal.c_str());
        }
        if (fds[1].revents != 0) return 0;
        if (fds[2].revents != 0) {
            char input[256];
            const ssize_t r = read(0, input, sizeof input);
            if (r == 0) return 0;
            if (r > 0) program->control_bytes(input, static_cast<std::size_t>(r));
            if (r < 0 && errno != EINTR && errno != EAGAIN) watch_stdin = false;
        }
    }
}
