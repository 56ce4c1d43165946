// A progress line on standard error for operations that take a while.
//
// Shown only on a terminal, never with --json, and only once the operation
// has run for about a second, so that quick runs print nothing extra. A
// watcher thread shows it, so that a single long step (a probe of one
// device at a slow speed, a read at 9600 baud) shows its line as well as a
// loop of short ones does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace icrw::tool {

class Progress {
public:
    explicit Progress(bool wanted);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // What the operation is doing now; shown once it has run a second.
    void update(const std::string& text);
    // The operation is over: the line is cleared and shows no more.
    void done();

private:
    void watch();
    void clear_line();  // with mutex_ held

    const bool wanted_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::string shown_;
    std::size_t width_ = 0;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace icrw::tool
