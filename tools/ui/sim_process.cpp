// Starting, driving and stopping icrw-sim through pipes (POSIX).
#include "ui/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace icrw::ui {

namespace {

constexpr auto kStartWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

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
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for icrw-sim");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error("cannot make a pipe for icrw-sim");
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // The child: the pipes become standard input and output (dup2 clears
        // close-on-exec on the copies), standard error stays ours.
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        const char text[] = "icrw ui: cannot run icrw-sim\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (pid_ < 0) {
        close_fd(input_);
        close_fd(output_);
        throw std::runtime_error("cannot start icrw-sim");
    }
    reader_ = std::thread([this] { read_output(); });
    const std::optional<std::string> first = next_line(kStartWait);
    if (!first || first->empty()) {
        stop();
        throw std::runtime_error("icrw-sim did not start (no device path on its output)");
    }
    device_ = *first;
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

std::optional<std::string> SimProcess::next_line(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, wait, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void SimProcess::read_output() {
    std::string pending;
    char chunk[512];
    for (;;) {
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
}

}  // namespace icrw::ui
