// A progress line on standard error for operations that take a while.
//
// Shown only on a terminal, never with --json, and only once the operation
// has run for about a second, so that quick runs print nothing extra.
#pragma once

#include <chrono>
#include <string>

namespace icrw::tool {

class Progress {
public:
    explicit Progress(bool wanted);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(const std::string& text);
    void done();

private:
    bool wanted_;
    bool shown_ = false;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace icrw::tool
