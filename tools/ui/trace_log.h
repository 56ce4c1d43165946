// The decoded frames of the workbench's session, kept for the page.
//
// The reader worker captures the frames of each job in a trace file of its
// own and decodes it with the tool's trace decoder once the job is done;
// the lines land here, numbered across the whole session, and the page
// fetches those after the last number it has seen (or waits for them). The
// log keeps the latest kCapacity lines, so a long session stays bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace_decode.h"

namespace icrw::ui {

struct TraceLine {
    uint64_t number = 0;     // 1, 2, ... across the session
    std::string job;         // what the worker was doing ("read block 4")
    std::string direction;   // "request", "answer", "garbage"
    std::string name;        // command or status name
    std::string text;        // the line as `icrw trace` prints it
    bool problem = false;    // the decoder found something the library could not have written
};

class TraceLog {
public:
    static constexpr std::size_t kCapacity = 5000;

    // Appends the records of one job's decoded trace.
    void append_trace(const std::string& job, const icrw::tool::Trace& trace);

    // Lines numbered above `after`, at most `limit`; waits up to `wait`
    // for the first one when there are none yet.
    std::vector<TraceLine> after(uint64_t after, std::size_t limit,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Wakes every waiter (the server is stopping).
    void wake_all();

private:
    std::mutex mutex_;
    std::condition_variable grown_;
    std::deque<TraceLine> lines_;
    uint64_t last_number_ = 0;
    uint64_t wake_generation_ = 0;
};

}  // namespace icrw::ui
