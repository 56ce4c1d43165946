// icrw-sim: a virtual card reader with a virtual card on a serial line.
//
// Developers of card applications run it instead of a reader: it opens a
// pseudo-terminal (or serves a serial device), prints the path on the first
// line of standard output and answers the host library's frames until its
// standard input ends or it gets SIGTERM or SIGINT. Everything that decides
// what to answer is in the portable core (session, reader, card); this file
// is the POSIX event loop around it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "sim/line_posix.h"
#include "sim/options.h"
#include "sim/reader.h"
#include "sim/session.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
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
    // input then fails with EIO instead of stopping the simulator.
    return sigaction(SIGTERM, &stop, nullptr) == 0 && sigaction(SIGINT, &stop, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGTTIN, &ignore, nullptr) == 0;
}

// "  12.345 rx 60 01 36 57 03 | close reader", flushed line by line so that
// the log can be followed while the simulator runs.
class FrameLog {
public:
    explicit FrameLog(std::FILE* file) : file_(file), start_(std::chrono::steady_clock::now()) {}
    ~FrameLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    void write(const std::string& line) {
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start_;
        std::fprintf(file_, "%8.3f %s\n", t.count(), line.c_str());
        std::fflush(file_);
    }

private:
    std::FILE* file_;
    std::chrono::steady_clock::time_point start_;
};

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "icrw-sim: %s\n", message.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = sim::options_parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) return fail(kExitUsage, error + " (see --help)");
    if (options->help) {
        std::fputs(sim::kUsage, stdout);
        return 0;
    }

    sim::Card card = sim::card_default();
    if (!options->card_file.empty() && sim::image_load(options->card_file, card, error) == sim::ImageLoad::failed)
        return fail(kExitUsage, "card image " + options->card_file + ": " + error);

    std::unique_ptr<FrameLog> log;
    if (!options->log_file.empty()) {
        std::FILE* file = std::fopen(options->log_file.c_str(), "w");
        if (file == nullptr) return fail(kExitUsage, "log " + options->log_file + ": " + std::strerror(errno));
        log = std::make_unique<FrameLog>(file);
    }

    const auto line = options->device.empty() ? sim::SerialLine::open_pty(options->baud, error)
                                              : sim::SerialLine::open_device(options->device, options->baud, error);
    if (!line) return fail(kExitFailure, error);
    if (!signals_install()) return fail(kExitFailure, std::string("signals: ") + std::strerror(errno));

    sim::Reader reader(card, {options->baud, !options->no_card, options->clock_fail});
    sim::Session session(reader, options->faults,
                         log ? sim::LogSink([&log](const std::string& l) { log->write(l); }) : sim::LogSink{});

    std::printf("%s\n", line->path().c_str());
    std::fflush(stdout);

    bool watch_stdin = true;
    uint8_t buffer[kReadChunk];
    for (;;) {
        pollfd fds[3] = {{line->fd(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
        const int ready = poll(fds, 3, session.partial() ? sim::Session::kIdleResetMs : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(kExitFailure, std::string("poll: ") + std::strerror(errno));
        if (ready == 0) {
            session.line_idle();
            continue;
        }
        if (fds[0].revents != 0) {
            const long n = line->read(buffer, sizeof buffer);
            if (n < 0) return fail(kExitFailure, line->path() + ": " + std::strerror(errno));
            // Only a device can hang up: the pty's slave is held open here.
            if (n == 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0)
                return fail(kExitFailure, line->path() + ": the line hung up");
            session.receive({buffer, static_cast<std::size_t>(n)}, line->host_speed(), *line);
            if (!options->card_file.empty() && reader.take_card_changed() &&
                !sim::image_save(options->card_file, reader.card(), error))
                std::fprintf(stderr, "icrw-sim: card image not saved: %s\n", error.c_str());
        }
        if (fds[1].revents != 0) return 0;
        if (fds[2].revents != 0) {
            char discard[256];
            const ssize_t r = read(0, discard, sizeof discard);
            if (r == 0) return 0;
            if (r < 0 && errno != EINTR && errno != EAGAIN) watch_stdin = false;
        }
    }
}
