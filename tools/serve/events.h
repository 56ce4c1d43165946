// The agent's events (reader up/down, card arrived/left, an operation's
// outcome), kept in a short ring that the server-sent event streams and
// the MQTT publisher read from, each at its own pace. A reader that falls
// behind the ring misses the oldest events, never blocks the one that
// publishes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace icrw::serve {

struct Event {
    uint64_t sequence = 0;
    std::string type;  // "reader", "card", "operation"
    std::string json;  // the payload, a JSON object
};

class EventHub {
public:
    static constexpr std::size_t kKept = 512;

    void publish(std::string type, std::string json);
    // The events after `sequence`, waiting up to `wait` for one; empty
    // when none came or the hub is closing.
    std::vector<Event> after(uint64_t sequence, std::chrono::milliseconds wait);
    uint64_t last() const;
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> ring_;
    uint64_t next_ = 1;
    bool closed_ = false;
};

}  // namespace icrw::serve
