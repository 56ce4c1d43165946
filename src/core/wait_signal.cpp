// The wait signal: a cancel that needs no session lock (core/wait_signal.h).
#include "core/wait_signal.h"

#include "platform/threads.h"

namespace icrw {

bool WaitSignal::cancel() {
    int expected = kWaiting;
    if (!state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) return false;
    wake();
    return true;
}

// The word is looked at under the guard that the wake-up takes too, so a
// cancel made between the test and the sleep still wakes the sleeper.
void WaitSignal::sleep_until(uint64_t until, bool (*stop)()) {
    const Guarded guard(Guard::waiters);
    while (!cancelled() && !stop() && monotonic_ms() < until) guard_wait(channel(), until);
}

void WaitSignal::wake() {
    const Guarded guard(Guard::waiters);
    guard_wake_all(channel());
}

}  // namespace icrw
