// Runs icrw-sim as a child process for the integration tests: a private
// temporary folder for its card image and log, the pty path from its first
// line of output, and a clean stop (standard input closed, then SIGKILL by
// pid if it does not end in time). A simulator may start under another
// user or with a file size limit, for the tests of what it does when it
// cannot save.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace icrw_it {

// A folder made at run time, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// How a simulator starts, beyond its arguments.
struct SimStart {
    // The user and group it runs as; -1 for the host's own.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Its file size limit in bytes (a disk that is full); -1 for the host's.
    long long file_size_limit = -1;
    // The program to run; empty for the build's icrw-sim.
    std::string program;
};

// A copy of the build's icrw-sim in a folder of its own that every user
// may enter: the checkout may sit in a folder only its owner can enter, and
// a simulator started as another user must still find its program.
class SharedSimProgram {
public:
    SharedSimProgram();
    ~SharedSimProgram();
    SharedSimProgram(const SharedSimProgram&) = delete;
    SharedSimProgram& operator=(const SharedSimProgram&) = delete;
    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

class SimProcess {
public:
    // Starts icrw-sim with args; ready() tells whether it printed its path.
    explicit SimProcess(const std::vector<std::string>& args, const SimStart& how = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return !pty_.empty(); }
    const std::string& pty() const { return pty_; }
    pid_t pid() const { return pid_; }

    // A control line on its standard input ("remove", "status", ...).
    bool send_line(const std::string& line);
    // The next line it writes on standard output after the pty path, ""
    // when none comes within timeout_ms.
    std::string read_line(int timeout_ms = 5000);

    // Closes its standard input and waits; the exit status, or -1 when it
    // had to be killed or did not exit normally.
    int stop();
    // Waits for an exit the process makes by itself (after a signal, or a
    // refused start).
    int wait_exit();
    // What it wrote to standard error, after it has exited.
    const std::string& errors() const { return errors_; }

private:
    int reap(int timeout_ms);
    void collect_errors();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string pty_;
    std::string errors_;
    int status_ = -1;
};

// ser2net in front of a simulator's pty, for the network lines: on a free
// port of 127.0.0.1, in the foreground, with its configuration, pid file
// and output in a folder of the caller's. kind is "rfc2217" or "tcp".
class DeviceServer {
public:
    DeviceServer(std::string kind, std::string pty, int32_t speed, std::string folder);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Runs ser2net and waits until it listens; false when it did not.
    bool start();
    // Kills it (SIGKILL by pid) and reaps it.
    void stop();
    std::string url() const;
    // A URL of the same scheme at a port where nothing listens.
    std::string refused_url() const;
    // What ser2net wrote, for a failure message.
    std::string output() const;

private:
    std::string kind_, pty_, folder_;
    int32_t speed_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A hostile device server on a free port of 127.0.0.1: it sends every
// connection one unit of bytes over and over until the client leaves.
class FloodServer {
public:
    explicit FloodServer(std::vector<uint8_t> unit);
    ~FloodServer();
    FloodServer(const FloodServer&) = delete;
    FloodServer& operator=(const FloodServer&) = delete;
    // "127.0.0.1:PORT".
    std::string address() const;

private:
    void serve();

    std::vector<uint8_t> chunk_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port of 127.0.0.1 that was free a moment ago.
uint16_t free_local_port();

// Reads a whole text file ("" when it does not exist).
std::string file_text(const std::string& path);

// How many times what occurs in text.
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace icrw_it
