// The progress line.
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "platform.h"

namespace icrw::tool {

namespace {

constexpr auto kQuietTime = std::chrono::milliseconds(1000);

}  // namespace

// The quiet time counts from construction, not from the first update.
Progress::Progress(bool wanted)
    : wanted_(wanted && stderr_is_terminal()), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { done(); }

void Progress::update(const std::string& text) {
    if (!wanted_ || std::chrono::steady_clock::now() - start_ < kQuietTime) return;
    std::fprintf(stderr, "\r%s", text.c_str());
    // Blanks cover what a longer text left behind: "9 left" after "10 left" gets one space.
    if (text.size() < width_) std::fprintf(stderr, "%*s", static_cast<int>(width_ - text.size()), "");
    std::fflush(stderr);
    width_ = std::max(width_, text.size());
    shown_ = true;
}

// Safe to repeat: shown_ is cleared, so the destructor's call after an explicit one prints
// nothing.
void Progress::done() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace icrw::tool
