// The hand-over of a session's lock: unlock gives it to the first waiter,
// which finds itself granted when it wakes; the lock is never free while
// anyone waits, so a late arrival never overtakes the queue.
#include "core/fair_lock.h"

#include <cstddef>
#include <cstdint>

namespace icrw {

namespace {
std::size_t channel_of(const void* lock) { return reinterpret_cast<std::uintptr_t>(lock) / alignof(void*); }
}  // namespace

bool FairLock::lock(uint64_t deadline) {
    const Guarded guard(Guard::waiters);
    if (!held_ && head_ == nullptr) {
        held_ = true;
        return true;
    }
    Waiter me;
    if (tail_ != nullptr) tail_->next = &me;
    else head_ = &me;
    tail_ = &me;
    while (!me.granted) {
        if (deadline != kNoDeadline && monotonic_ms() >= deadline) {
            leave_queue(me);
            return false;
        }
        guard_wait(channel_of(this), deadline);
    }
    return true;
}

void FairLock::unlock() {
    const Guarded guard(Guard::waiters);
    Waiter* next = head_;
    if (next == nullptr) {
        held_ = false;
        return;
    }
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    next->granted = true;  // held_ stays true: the lock passes straight on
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
