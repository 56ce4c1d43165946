// Child-process handling for the integration tests (see sim_process.h).
#include "sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>
#include <cstdio>

#if !defined(ICRW_SER2NET_PATH)
#define ICRW_SER2NET_PATH ""
#endif

namespace icrw_it {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;

// Resetting the caller's variable makes a second call do nothing, so stop() and the destructor can
// both close the same descriptor without hitting a number reused in between.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The first line the child writes, "" when it exits or stays quiet.
std::string first_line(int fd, int timeout_ms) {
    std::string line;
    // The deadline is fixed once, so a child that trickles out bytes cannot stretch the wait: each
    // poll gets only what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A partial line is dropped on timeout, so the caller sees either a whole line or "".
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char c = 0;
        // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
        // read_line(); a larger read would lose it, as no buffer is kept between calls.
        if (read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "icrw-it-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SharedSimProgram::SharedSimProgram() {
    std::string pattern = (std::filesystem::temp_directory_path() / "icrw-sim-bin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = (folder_ / "icrw-sim").string();
    namespace fs = std::filesystem;
    fs::copy_file(ICRW_SIM_PATH, path_);
    // mkdtemp makes the folder for its owner alone. Others need read and execute here, and on the
    // copy, so that a child started under another uid can still reach and run it.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

SharedSimProgram::~SharedSimProgram() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

SimProcess::SimProcess(const std::vector<std::string>& args, const SimStart& how) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other children started later. One that held a copy of
    // in[1] would keep the simulator's stdin open after stop() closes it. The dup2 copies at 0, 1
    // and 2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string program = how.program.empty() ? std::string(ICRW_SIM_PATH) : how.program;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, which must stay unchanged until exec. The array
    // is built before fork because the child may not allocate.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    rlimit size_limit{};
    getrlimit(RLIMIT_FSIZE, &size_limit);
    // Only the soft limit changes; the hard limit stays as getrlimit reported it.
    if (how.file_size_limit >= 0) size_limit.rlim_cur = static_cast<rlim_t>(how.file_size_limit);
    pid_ = fork();
    // In the child, groups and gid change before the uid, because a process that has given up root
    // can no longer change them.
    if (pid_ == 0) {
        // The child of a process that may have threads: nothing but
        // system calls until exec.
        const bool set_up = dup2(in[0], 0) == 0 && dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2 &&
                            (how.file_size_limit < 0 || setrlimit(RLIMIT_FSIZE, &size_limit) == 0) &&
                            (how.gid == static_cast<gid_t>(-1) || (setgroups(0, nullptr) == 0 && setgid(how.gid) == 0)) &&
                            (how.uid == static_cast<uid_t>(-1) || setuid(how.uid) == 0);
        if (set_up) execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent drops the child's ends; with out[1] still open here, a child that died early
    // would give no end of file and first_line would sit out its full timeout.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    if (pid_ < 0) return;
    pty_ = first_line(stdout_fd_, kStartTimeoutMs);
}

bool SimProcess::send_line(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_fd_ >= 0 && write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string SimProcess::read_line(int timeout_ms) { return first_line(stdout_fd_, timeout_ms); }

SimProcess::~SimProcess() {
    // The child is reaped while its stdout still has a reader, so its last output does not raise
    // SIGPIPE.
    stop();
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

int SimProcess::stop() {
    // End of input is the request to finish; a signal follows only if the child outlives the
    // timeout.
    close_fd(stdin_fd_);
    return reap(kStopTimeoutMs);
}

// Unlike stop(), this leaves stdin open, for a child that should end for another reason. It is
// still killed at the timeout.
int SimProcess::wait_exit() { return reap(kStopTimeoutMs); }

int SimProcess::reap(int timeout_ms) {
    // After the first reaping the stored status is returned, so repeated calls agree and never
    // wait on a pid that is no longer ours.
    if (pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
    }
    if (done <= 0) raw = -1;
    pid_ = -1;
    // An exit code of 3 gives 3; a child ended by a signal, including the SIGKILL above, gives -1,
    // as does a failed waitpid.
    status_ = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Read after the child is gone, so that its closed end of the pipe terminates the loop.
    collect_errors();
    return status_;
}

void SimProcess::collect_errors() {
    if (stderr_fd_ < 0) return;
    char chunk[512];
    ssize_t n;
    while ((n = read(stderr_fd_, chunk, sizeof chunk)) > 0) errors_.append(chunk, static_cast<std::size_t>(n));
    close_fd(stderr_fd_);
}

uint16_t free_local_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

namespace {

// Whether something listens on 127.0.0.1:port (state 0A in /proc/net/tcp),
// seen without connecting: a connection would make ser2net open the pty.
bool listening(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

}  // namespace

DeviceServer::DeviceServer(std::string kind, std::string pty, int32_t speed, std::string folder)
    : kind_(std::move(kind)), pty_(std::move(pty)), folder_(std::move(folder)), speed_(speed),
      port_(free_local_port()) {}

DeviceServer::~DeviceServer() { stop(); }

bool DeviceServer::start() {
    if (std::string(ICRW_SER2NET_PATH).empty()) return false;
    const std::string config = folder_ + "/ser2net.yaml";
    {
        std::ofstream out(config);
        out << "connection: &icrw\n"
            << "  accepter: " << (kind_ == "rfc2217" ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1," << port_ << "\n"
            << "  connector: serialdev," << pty_ << "," << speed_ << "n81,local\n"
            << "  options:\n"
            << "    kickolduser: true\n";
    }
    const std::string pid_file = folder_ + "/ser2net.pid";
    const std::string log = folder_ + "/ser2net.log";
    // With -n the server stays in the foreground, so pid_ is the server itself and stop() can kill
    // it.
    std::vector<std::string> all{ICRW_SER2NET_PATH, "-n", "-u", "-c", config, "-P", pid_file};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0 && null >= 0 && dup2(null, 0) == 0 && dup2(out, 1) == 1 && dup2(out, 2) == 2)
            execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listening(port_)) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so the pid is forgotten lest stop() signal an
            // unrelated process.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout pid_ stays set, leaving the running child for stop() or the destructor.
    return false;
}

void DeviceServer::stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string DeviceServer::url() const { return kind_ + "://127.0.0.1:" + std::to_string(port_); }

// The port was just bound and released without a listener, so a connection to it is refused.
std::string DeviceServer::refused_url() const { return kind_ + "://127.0.0.1:" + std::to_string(free_local_port()); }

std::string DeviceServer::output() const { return file_text(folder_ + "/ser2net.log"); }

// The chunk holds whole copies of unit and may pass 4096: a 3-byte unit stops at 4098 bytes, after
// 1366 copies.
FloodServer::FloodServer(std::vector<uint8_t> unit) {
    while (!unit.empty() && chunk_.size() < 4096) chunk_.insert(chunk_.end(), unit.begin(), unit.end());
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("no flood server");
    port_ = ntohs(a.sin_port);
    // The thread starts last because serve() uses the listener and the chunk.
    thread_ = std::thread([this] { serve(); });
}

FloodServer::~FloodServer() {
    // The flag must precede the join, and the listener closes only once the thread no longer polls
    // it.
    stop_ = true;
    thread_.join();
    close(listener_);
}

std::string FloodServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// One connection at a time, each flooded until it ends; every wait is
// short, so that the destructor is never held.
void FloodServer::serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 50) != 1) continue;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        while (!stop_) {
            pollfd room{fd, POLLOUT, 0};
            if (poll(&room, 1, 50) != 1) continue;
            // MSG_NOSIGNAL turns a closed peer into an error that ends this connection instead of
            // a signal that ends the test process. EAGAIN means a full buffer, so the loop polls
            // again.
            if (send(fd, chunk_.data(), chunk_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
        close(fd);
    }
}

std::string file_text(const std::string& path) {
    // A file that cannot be opened yields "".
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace icrw_it
