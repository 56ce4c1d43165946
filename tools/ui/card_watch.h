// The card in the reader's field, followed between the page's jobs, so
// that the page sees a card arrive and leave without a click.
//
// The reader worker (reader_worker.h) runs one step at a time while its
// queue is empty: one wait of the library (icrw_wait_card while the field
// is empty, icrw_wait_removal while a card is in it) for at most a slice,
// which a queued job cancels at once (icrw_wait_cancel), so a click never
// waits for the watch. Each change is numbered; the page's event stream
// (GET /api/card/events) reads the changes after the last it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace icrw::ui {

class CardWatch {
public:
    struct State {
        uint64_t number = 0;   // changes so far; 0 before the first wait
        bool present = false;
        std::string serial;    // of the card present, 10 hex digits
    };

    // One wait of at most slice_ms on the calling thread's session (the
    // worker's); false when the reader did not answer (no reader open, a
    // link failure), for the caller to wait before the next step.
    bool step(int32_t slice_ms);

    // The state once its number is above `number`, or as it is after
    // `wait` (or at stop()).
    State after(uint64_t number, std::chrono::milliseconds wait);
    void stop();

private:
    void publish(bool present, const std::string& serial);

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
    bool stopping_ = false;
};

}  // namespace icrw::ui
