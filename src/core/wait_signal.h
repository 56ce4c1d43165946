// The signal between a wait for a card and the threads that may end it.
//
// A wait (card/waits.cpp) holds its session's lock for as long as it
// polls, so whatever ends it early must reach it without that lock: a
// cancel from another thread, the session being freed, the library being
// unloaded. Each session's context holds one WaitSignal, one atomic word
// (idle, waiting, cancelled): a cancel turns a waiting word into a
// cancelled one and does nothing to an idle word, so a cancel with no wait
// under way is remembered by nothing. Between its polls the wait sleeps on
// a wait queue of the waiters guard (platform/threads.h), which a cancel
// or the unload wakes; the guard is held for a few instructions, never
// across an exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace icrw {

class WaitSignal {
public:
    constexpr WaitSignal() = default;
    WaitSignal(const WaitSignal&) = delete;
    WaitSignal& operator=(const WaitSignal&) = delete;

    // A wait starts (forgetting nothing: no earlier cancel is kept) and ends.
    void begin() { state_.store(kWaiting, std::memory_order_release); }
    void end() { state_.store(kIdle, std::memory_order_release); }

    // Tells the wait under way to end, and wakes it; false when no wait is
    // under way.
    bool cancel();
    bool cancelled() const { return state_.load(std::memory_order_acquire) == kCancelled; }

    // Sleeps until monotonic_ms() reaches `until`, a cancel, or a wake-up
    // after which stop() holds (the library closing).
    void sleep_until(uint64_t until, bool (*stop)());
    // Wakes the sleeping wait, for it to look at stop() again.
    void wake();

private:
    std::size_t channel() const { return reinterpret_cast<std::uintptr_t>(this) / alignof(WaitSignal); }

    enum : int { kIdle, kWaiting, kCancelled };
    std::atomic<int> state_{kIdle};
};

}  // namespace icrw
