// Starting, driving and stopping icrw-sim through pipes (POSIX).
#include "ui/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace icrw::ui {

namespace {

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kStopPoll = std::chrono::milliseconds(20);
constexpr const char* kSimPrefix = "icrw-sim: ";
// Messages kept for the page at most; a simulator that writes more
// between two questions loses the oldest.
constexpr std::size_t kMaxMessages = 64;
constexpr int kLastWordsPolls = 10;
constexpr int kLastWordsPollMs = 100;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string sim_program_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path next = self.parent_path() / "icrw-sim";
        if (std::filesystem::exists(next, ec)) return next.string();
    }
    return "icrw-sim";
}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int to_child[2], from_child[2], errors_of_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for icrw-sim");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error("cannot make a pipe for icrw-sim");
    }
    if (::pipe2(errors_of_child, O_CLOEXEC) != 0) {
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        throw std::runtime_error("cannot make a pipe for icrw-sim");
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // The child: the pipes become standard input, output and error
        // (dup2 clears close-on-exec on the copies).
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::dup2(errors_of_child[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        const char text[] = "icrw-sim: cannot run it (not found, or not a program)\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(errors_of_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    errors_ = errors_of_child[0];
    if (pid_ < 0) {
        close_fd(input_);
        close_fd(output_);
        close_fd(errors_);
        throw std::runtime_error("cannot start icrw-sim");
    }
    // Standard error is emptied without waiting, before each line of
    // standard output is taken.
    ::fcntl(errors_, F_SETFL, ::fcntl(errors_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { read_output(); });
    const std::optional<std::string> first = next_line(kStartWait);
    if (!first || first->empty()) {
        stop();
        // What the simulator said is the reason; it was kept, not printed.
        const std::vector<std::string> said = take_messages();
        throw std::runtime_error("icrw-sim did not start: " +
                                 (said.empty() ? std::string("no device path on its output") : said.back()));
    }
    device_ = *first;
    const std::lock_guard lock(mutex_);
    started_ = true;
    // Whatever it said while starting goes to the log as it would have.
    for (const std::string& m : messages_) std::fprintf(stderr, "%s%s\n", kSimPrefix, m.c_str());
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    const std::lock_guard lock(mutex_);
    if (input_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> SimProcess::status(std::chrono::milliseconds wait) {
    {
        // Lines printed before this question are not its answer.
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    if (!send("status")) return std::nullopt;
    return next_line(wait);
}

std::vector<std::string> SimProcess::take_messages() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(messages_);
    return taken;
}

bool SimProcess::ended() {
    const std::lock_guard lock(mutex_);
    return ended_;
}

std::optional<std::string> SimProcess::next_line(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, wait, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

// Takes what standard error holds: one read, or with `drain` every byte
// already written. Whole lines become messages.
void SimProcess::take_errors(std::string& pending, bool drain) {
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(errors_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(errors_);
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.rfind(kSimPrefix, 0) == 0) line.erase(0, std::strlen(kSimPrefix));
            const std::lock_guard lock(mutex_);
            if (started_) std::fprintf(stderr, "%s%s\n", kSimPrefix, line.c_str());
            if (messages_.size() == kMaxMessages) messages_.erase(messages_.begin());
            messages_.push_back(std::move(line));
        }
        if (!drain) return;
    }
}

void SimProcess::read_output() {
    std::string pending;
    std::string pending_errors;
    char chunk[512];
    while (output_ >= 0) {
        pollfd fds[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
        const nfds_t count = errors_ >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && fds[1].revents != 0) take_errors(pending_errors, false);
        if (fds[0].revents == 0) continue;
        // A refusal written before this output is kept before it is seen.
        if (errors_ >= 0) take_errors(pending_errors, true);
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            {
                const std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, eol));
            }
            pending.erase(0, eol + 1);
            arrived_.notify_all();
        }
    }
    // The last words of a simulator that ended: what it wrote until its
    // standard error closes, or for a moment at most.
    for (int waits = 0; errors_ >= 0 && waits < kLastWordsPolls; ++waits) {
        pollfd last{errors_, POLLIN, 0};
        if (::poll(&last, 1, kLastWordsPollMs) > 0) take_errors(pending_errors, true);
    }
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

void SimProcess::stop() {
    {
        const std::lock_guard lock(mutex_);
        close_fd(input_);
    }
    if (pid_ > 0) {
        // End of input is the simulator's signal to save its card and quit;
        // a simulator that does not is ended.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGTERM);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kStopPoll);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    close_fd(output_);
    close_fd(errors_);
}

}  // namespace icrw::ui
