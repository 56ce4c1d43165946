// icrw-sim as a child of the workbench (`icrw ui --sim`).
//
// The workbench starts the simulator with a card image in its own temporary
// folder, reads the pseudo-terminal path from its first line of output, and
// keeps the simulator's standard input as the control line: `remove`,
// `present [IMAGE]`, `swap IMAGE`, `fault OPTION...` and `status`, which
// answers with one line on standard output. Closing standard input ends
// the simulator, which is how the workbench stops it.
//
// The simulator's standard error is read too: each line goes on to the
// workbench's own standard error, as before, and is kept as a message, so
// that a control line the simulator refused ("icrw-sim: card image ...:
// line 3: ...") reaches the page with its reason. One thread reads both
// pipes and always empties standard error before it takes a line of
// standard output: the simulator writes a refusal before it answers the
// status question that follows, so the refusal is kept before the answer
// is seen.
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

    // The lines the simulator wrote to standard error since the last call,
    // each without its "icrw-sim: " prefix.
    std::vector<std::string> take_messages();

    // Whether the simulator has ended (its output closed), and what it
    // said on standard error before: the reason it did not start.
    bool ended();

    // Closes the control line and waits for the simulator to end.
    void stop();

private:
    void read_output();
    void take_errors(std::string& pending, bool drain);
    std::optional<std::string> next_line(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int input_ = -1;    // the simulator's standard input
    int output_ = -1;   // its standard output
    int errors_ = -1;   // its standard error
    std::string device_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    std::vector<std::string> messages_;
    bool ended_ = false;
    bool started_ = false;   // its messages are printed from now on
};

// The simulator next to this program (the build tree and bin/ hold both),
// else the name alone, for the PATH.
std::string sim_program_path();

}  // namespace icrw::ui
