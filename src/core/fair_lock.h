// The lock of a session: threads get it in the order they asked for it.
//
// A plain mutex lets a thread that releases it take it straight back, so a
// thread calling in a loop can keep it from another thread for seconds (the
// library's unload among them). This lock hands itself to the longest
// waiter instead. Its state is one atomic word (free, held, held with
// waiters), so that a lock and an unlock that meet nobody cost one
// compare-and-swap each, and a queue of waiters under the waiters guard
// (platform/threads.h), each waiter a record on its own stack, so it needs
// no creation or destruction and a waiter that gives up leaves the queue
// as it was. While anyone waits the word is never free: a newcomer cannot
// take the lock past the queue. It is not re-entrant: a thread's nested exports run inside the
// call that holds it (core/context.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/threads.h"

namespace icrw {

class FairLock {
public:
    constexpr FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Waits for the lock until monotonic_ms() reaches deadline; false when
    // it passed first, and the lock is then not held.
    bool lock(uint64_t deadline = kNoDeadline);
    void unlock();

    // In the child of a fork(): only the forking thread exists there, so a
    // holder or a waiter of the parent's never unlocks or leaves the queue.
    // Gives the lock back free and empty, and says whether it was held.
    bool reset_in_forked_child() {
        const bool was_held = state_.load(std::memory_order_relaxed) != kFree;
        state_.store(kFree, std::memory_order_relaxed);
        head_ = tail_ = nullptr;
        return was_held;
    }

private:
    struct Waiter {
        Waiter* next = nullptr;
        bool granted = false;
    };
    bool lock_queued(uint64_t deadline);
    void leave_queue(Waiter& waiter);

    enum : int { kFree, kHeld, kHeldWithWaiters };
    std::atomic<int> state_{kFree};
    // Under the waiters guard; not empty exactly while state_ is
    // kHeldWithWaiters.
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace icrw
