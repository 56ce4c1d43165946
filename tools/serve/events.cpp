// The agent's event ring (see events.h).
#include "serve/events.h"

namespace icrw::serve {

void EventHub::publish(std::string type, std::string json) {
    {
        const std::lock_guard lock(mutex_);
        ring_.push_back(Event{next_++, std::move(type), std::move(json)});
        // One event in, at most one out: after 600 events the ring holds sequences 89 to 600.
        if (ring_.size() > kKept) ring_.pop_front();
    }
    changed_.notify_all();
}

std::vector<Event> EventHub::after(uint64_t sequence, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Testing the newest event is enough, since sequences ascend through the ring. Events already
    // there end the wait at once.
    changed_.wait_for(lock, wait, [&] { return closed_ || (!ring_.empty() && ring_.back().sequence > sequence); });
    std::vector<Event> out;
    if (closed_) return out;
    for (const Event& e : ring_)
        if (e.sequence > sequence) out.push_back(e);
    return out;
}

uint64_t EventHub::last() const {
    const std::lock_guard lock(mutex_);
    return next_ - 1;
}

void EventHub::close() {
    {
        // Set under the mutex, or a waiter between its test and its sleep would miss the
        // notification and sit out its full wait.
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventHub::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace icrw::serve
