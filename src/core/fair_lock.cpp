// The hand-over of a session's lock: unlock gives it to the first waiter,
// which finds itself granted when it wakes; the lock is never free while
// anyone waits, so a late arrival never overtakes the queue. What a holder
// wrote reaches the next one through the guard (a hand-over) or through
// the state word (release, then acquire).
#include "core/fair_lock.h"

#include <cstddef>
#include <cstdint>

namespace icrw {

namespace {
std::size_t channel_of(const void* lock) { return reinterpret_cast<std::uintptr_t>(lock) / alignof(void*); }
}  // namespace

bool FairLock::lock(uint64_t deadline) {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return true;
    return lock_queued(deadline);
}

bool FairLock::lock_queued(uint64_t deadline) {
    const Guarded guard(Guard::waiters);
    // Free: take it. Held: mark that someone waits, which sends the
    // holder's unlock here, under the guard, where it finds this waiter.
    for (int seen = state_.load(std::memory_order_relaxed);;) {
        if (seen == kFree) {
            if (state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire)) return true;
        } else if (seen == kHeld) {
            if (state_.compare_exchange_weak(seen, kHeldWithWaiters, std::memory_order_relaxed)) break;
        } else {
            break;
        }
    }
    Waiter me;
    if (tail_ != nullptr) tail_->next = &me;
    else head_ = &me;
    tail_ = &me;
    while (!me.granted) {
        if (deadline != kNoDeadline && monotonic_ms() >= deadline) {
            leave_queue(me);
            // Still held, by whoever holds it now.
            if (head_ == nullptr) state_.store(kHeld, std::memory_order_relaxed);
            return false;
        }
        guard_wait(channel_of(this), deadline);
    }
    return true;
}

void FairLock::unlock() {
    int expected = kHeld;
    if (state_.compare_exchange_strong(expected, kFree, std::memory_order_release)) return;
    const Guarded guard(Guard::waiters);
    Waiter* next = head_;
    if (next == nullptr) {
        // The waiters that marked the word have all given up meanwhile.
        state_.store(kFree, std::memory_order_release);
        return;
    }
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    // The lock passes straight on: it stays held, with waiters or not.
    state_.store(head_ != nullptr ? kHeldWithWaiters : kHeld, std::memory_order_relaxed);
    next->granted = true;
    guard_wake_all(channel_of(this));
}

void FairLock::leave_queue(Waiter& waiter) {
    Waiter* before = nullptr;
    for (Waiter* w = head_; w != nullptr; before = w, w = w->next) {
        if (w != &waiter) continue;
        if (before != nullptr) before->next = w->next;
        else head_ = w->next;
        if (tail_ == w) tail_ = before;
        return;
    }
}

}  // namespace icrw
