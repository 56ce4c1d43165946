// The progress line, drawn by a watcher thread once a second has passed.
#include "common/progress.h"

#include <algorithm>
#include <cstdio>

#include "common/platform.h"

namespace icrw::tool {

namespace {

// Draws the progress line from a thread of its own. update() and done() set the shared state under
// mutex_ and signal changed_; watch() draws, and clears the line as it ends.
constexpr auto kQuietTime = std::chrono::milliseconds(1000);

}  // namespace

Progress::Progress(bool wanted)
    : wanted_(wanted && stderr_is_terminal()), start_(std::chrono::steady_clock::now()) {
    if (wanted_) watcher_ = std::thread([this] { watch(); });
}

Progress::~Progress() { done(); }

void Progress::update(const std::string& text) {
    if (!wanted_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    changed_.notify_one();
}

void Progress::done() {
    // Not joinable means never started or already joined, so the destructor may follow an earlier
    // done().
    if (!watcher_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_one();
    }
    // The lock must be released by now: the watcher needs it to wake and clear the line.
    watcher_.join();
}

void Progress::clear_line() {
    if (width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    width_ = 0;
}

void Progress::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Quiet for the first second: a quick operation shows nothing.
    if (changed_.wait_until(lock, start_ + kQuietTime, [this] { return stopping_; })) return;
    for (;;) {
        if (!text_.empty() && text_ != shown_) {
            std::fprintf(stderr, "\r%s", text_.c_str());
            // Spaces cover the rest of a longer line: 5 characters after 12 need 7.
            if (text_.size() < width_) std::fprintf(stderr, "%*s", static_cast<int>(width_ - text_.size()), "");
            std::fflush(stderr);
            width_ = std::max(width_, text_.size());
            shown_ = text_;
        }
        changed_.wait(lock, [this] { return stopping_ || text_ != shown_; });
        if (stopping_) break;
    }
    clear_line();
}

}  // namespace icrw::tool
