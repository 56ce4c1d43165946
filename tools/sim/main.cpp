// icrw-sim: a virtual card reader with a virtual card on a serial line.
//
// Developers of card applications run it instead of a reader: it opens a
// pseudo-terminal (or serves a serial device, or listens on a TCP socket),
// prints the path (or the URL) on the first line of standard output and
// answers the host library's frames until its standard input ends or it
// gets SIGTERM or SIGINT. Everything that decides
// what to answer is in the portable core (session, reader, card); this file
// is the POSIX event loop around it.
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
#include <vector>

#include "sim/control.h"
#include "sim/image_file.h"
#include "sim/line_posix.h"
#include "sim/line_tcp.h"
#include "sim/listen_address.h"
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
    // input then fails with EIO instead of stopping the simulator. SIGXFSZ
    // ignored: a file size limit makes a save fail, not the simulator.
    return sigaction(SIGTERM, &stop, nullptr) == 0 && sigaction(SIGINT, &stop, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGTTIN, &ignore, nullptr) == 0 &&
           sigaction(SIGXFSZ, &ignore, nullptr) == 0;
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

std::FILE* log_open(const std::string& path, std::string& error) {
    const int fd = sim::open_log_file(path, error);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        error = std::strerror(errno);
        close(fd);
    }
    return file;
}

// The cards the simulator holds: one per --card (or the built-in default
// card), each with the image it is saved to.
struct WalletCard {
    std::string name;  // as given
    std::unique_ptr<sim::ImageFile> image;
    sim::Card card;
};

class Field {
public:
    Field(std::vector<WalletCard> wallet, sim::Reader& reader, sim::Session& session)
        : wallet_(std::move(wallet)), reader_(reader), session_(session) {
        reader_.set_keeper([this](const sim::Card& card, std::string& error) { return keep(card, error); });
    }

    // One control line from standard input.
    void control(const std::string& text) {
        std::string error;
        const auto line = sim::control_parse(text, error);
        if (!line) {
            std::fprintf(stderr, "icrw-sim: control line refused: %s\n", error.c_str());
            return;
        }
        using Kind = sim::ControlLine::Kind;
        switch (line->kind) {
            case Kind::none: break;
            case Kind::remove: remove("control line"); break;
            case Kind::present: present(line->image, false); break;
            case Kind::swap: present(line->image, true); break;
            case Kind::fault:
                session_.set_faults(line->faults);
                session_.note("faults set: " + text);
                break;
            case Kind::status: status(); break;
        }
    }

private:
    // Every change is saved before it is answered; a change that cannot be
    // saved is undone by the reader.
    bool keep(const sim::Card& card, std::string& error) {
        WalletCard& w = wallet_[current_];
        if (w.image && !w.image->save(card, error)) return false;
        w.card = card;
        return true;
    }

    void remove(const char* why) {
        if (!reader_.card_in_field()) return;
        reader_.card_remove();
        session_.note(std::string("card ") + wallet_[current_].name + " removed (" + why + ")");
    }

    void present(const std::string& asked, bool swap) {
        std::size_t index = current_;
        if (!asked.empty()) {
            const auto found = find(asked);
            if (!found) return;
            index = *found;
        }
        if (!swap && reader_.card_in_field() && index == current_) return;
        remove(swap ? "swapped" : "another card presented");
        current_ = index;
        reader_.card_insert(wallet_[current_].card);
        session_.note("card " + wallet_[current_].name + " presented");
    }

    // A card of the wallet, or a new image file added to it.
    std::optional<std::size_t> find(const std::string& asked) {
        for (std::size_t i = 0; i < wallet_.size(); ++i)
            if (sim::card_name_matches(wallet_[i].name, asked)) return i;
        std::string error;
        WalletCard added{asked, nullptr, {}};
        added.image = sim::ImageFile::open(asked, added.card, error);
        if (!added.image) {
            std::fprintf(stderr, "icrw-sim: card image %s: %s\n", asked.c_str(), error.c_str());
            return std::nullopt;
        }
        wallet_.push_back(std::move(added));
        return wallet_.size() - 1;
    }

    void status() const {
        sim::FieldStatus s;
        s.present = reader_.card_in_field();
        s.open = reader_.card_open();
        s.card = wallet_[current_].name;
        for (const WalletCard& w : wallet_) s.cards.push_back(w.name);
        s.speed = reader_.speed();
        s.requests = session_.requests();
        s.answered = session_.answered();
        s.faults = session_.faults();
        std::printf("%s\n", sim::status_json(s).c_str());
        std::fflush(stdout);
    }

    std::vector<WalletCard> wallet_;
    std::size_t current_ = 0;
    sim::Reader& reader_;
    sim::Session& session_;
};

// Standard input cut into lines; a line longer than kMaxControlLine is
// refused whole.
class ControlInput {
public:
    static constexpr std::size_t kMaxControlLine = 4096;
    template <typename Each>
    void feed(const char* bytes, std::size_t n, Each each) {
        for (std::size_t i = 0; i < n; ++i) {
            if (bytes[i] != '\n') {
                if (pending_.size() <= kMaxControlLine) pending_ += bytes[i];
                continue;
            }
            if (pending_.size() > kMaxControlLine)
                std::fprintf(stderr, "icrw-sim: control line refused: longer than %zu bytes\n", kMaxControlLine);
            else
                each(pending_);
            pending_.clear();
        }
    }

private:
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = sim::options_parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) return fail(kExitUsage, error + " (see --help)");
    if (options->help) {
        std::fputs(sim::kUsage, stdout);
        return 0;
    }
    if (options->version) {
        std::printf("icrw-sim %s\n", ICRW_VERSION);
        return 0;
    }

    std::vector<WalletCard> wallet;
    for (const std::string& path : options->card_files) {
        WalletCard w{path, nullptr, {}};
        w.image = sim::ImageFile::open(path, w.card, error);
        if (!w.image) return fail(kExitUsage, "card image " + path + ": " + error);
        wallet.push_back(std::move(w));
    }
    if (wallet.empty()) wallet.push_back({"default", nullptr, sim::card_default()});

    std::unique_ptr<FrameLog> log;
    if (!options->log_file.empty()) {
        std::FILE* file = log_open(options->log_file, error);
        if (file == nullptr) return fail(kExitUsage, "log " + options->log_file + ": " + error);
        log = std::make_unique<FrameLog>(file);
    }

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

    sim::Reader reader(wallet.front().card,
                       {options->baud, !options->no_card, options->clock_fail, options->lenient, options->brick,
                        !options->no_sam});
    sim::Session session(reader, options->faults,
                         log ? sim::LogSink([&log](const std::string& l) { log->write(l); }) : sim::LogSink{});
    session.remove_after(options->remove_after);
    Field field(std::move(wallet), reader, session);
    ControlInput control;

    std::printf("%s\n", serial ? serial->path().c_str() : tcp->url().c_str());
    std::fflush(stdout);

    bool watch_stdin = true;
    uint8_t buffer[kReadChunk];
    for (;;) {
        // The line: the serial line, or the socket's client and listener.
        const int line_fd = serial ? serial->fd() : static_cast<int>(tcp ? tcp->client() : -1);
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
            // A socket shows no line speed: the host counts as at the reader's.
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
            if (r > 0) control.feed(input, static_cast<std::size_t>(r), [&field](const std::string& l) { field.control(l); });
            if (r < 0 && errno != EINTR && errno != EAGAIN) watch_stdin = false;
        }
    }
}
