// The lock of a session: threads get it in the order they asked for it.
//
// A plain mutex lets a thread that releases it take it straight back, so a
// thread calling in a loop can keep it from another thread for seconds (the
// library's unload among them). This lock hands itself to the longest
// waiter instead. Its state is a queue of waiters under the waiters guard
// (platform/threads.h), each waiter a record on its own stack, so it needs
// no creation or destruction and a waiter that gives up leaves the queue
// as it was. It is not re-entrant: a thread's nested exports run inside the
// call that holds it (core/context.h).
#pragma once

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

private:
    struct Waiter {
        Waiter* next = nullptr;
        bool granted = false;
    };
    void leave_queue(Waiter& waiter);

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    bool held_ = false;
};

}  // namespace icrw
