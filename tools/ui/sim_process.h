// icrw-sim as a child of the workbench (`icrw ui --sim`).
//
// The workbench starts the simulator with a card image in its own temporary
// folder, reads the pseudo-terminal path from its first line of output, and
// keeps the simulator's standard input as the control line: `remove`,
// `present [IMAGE]`, `swap IMAGE`, `fault OPTION...` and `status`, which
// answers with one line on standard output. Closing standard input ends
// the simulator, which is how the workbench stops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace icrw::ui {

class SimProcess {
public:
    // Starts `program` with `arguments`; throws std::runtime_error when it
    // does not start or prints no device path within a few seconds.
    SimProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& device() const { return device_; }

    // Sends one control line; false when the simulator is gone.
    bool send(const std::string& line);

    // Sends `status` and returns the line it answers with, if one comes in time.
    std::optional<std::string> status(std::chrono::milliseconds wait);

    // Closes the control line and waits for the simulator to end.
    void stop();

private:
    void read_output();
    std::optional<std::string> next_line(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int input_ = -1;    // the simulator's standard input
    int output_ = -1;   // its standard output
    std::string device_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// The simulator next to this program (the build tree and bin/ hold both),
// else the name alone, for the PATH.
std::string sim_program_path();

}  // namespace icrw::ui
