// The guards, the waits and the per-thread state on POSIX.
//
// The guards are pthread mutexes and the wait queues pthread condition
// variables, both statically initialised and without destructors, and the
// per-thread state is a thread_local of plain values, which needs no
// destructor at thread exit and so never holds the shared library loaded
// after dlclose.
#include "platform/threads.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace icrw {

namespace {
constexpr std::size_t kChannels = 16;

pthread_mutex_t g_guards[kGuardCount] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                         PTHREAD_MUTEX_INITIALIZER};
pthread_cond_t g_channels[kChannels] = {
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER};
constinit thread_local ThreadState t_state;

pthread_mutex_t& mutex_of(Guard guard) { return g_guards[static_cast<std::size_t>(guard)]; }

// Copies text into out (size bytes), cut to fit and NUL-terminated.
void copy_cut(char* out, std::size_t size, const char* text) {
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// strerror_r comes in two forms: GNU's returns the text (which may or may
// not be in the buffer), XSI's fills the buffer and returns a number.
[[maybe_unused]] const char* error_text_of(char* text, const char*) { return text; }
[[maybe_unused]] const char* error_text_of(int, const char* buffer) { return buffer; }
}  // namespace

ThreadState& thread_state() { return t_state; }

void guard_lock(Guard guard) { pthread_mutex_lock(&mutex_of(guard)); }
void guard_unlock(Guard guard) { pthread_mutex_unlock(&mutex_of(guard)); }

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// CLOCK_MONOTONIC_COARSE is the kernel's last tick, read without asking the
// hardware: a few nanoseconds where the precise clock can take twenty on a
// virtual machine.
uint64_t coarse_monotonic_ms() {
#if defined(CLOCK_MONOTONIC_COARSE)
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
#else
    return monotonic_ms();
#endif
}

void guard_wait(std::size_t channel, uint64_t deadline) {
    pthread_cond_t& queue = g_channels[channel % kChannels];
    if (deadline == kNoDeadline) {
        pthread_cond_wait(&queue, &mutex_of(Guard::waiters));
        return;
    }
    const timespec at{.tv_sec = static_cast<time_t>(deadline / 1000u),
                      .tv_nsec = static_cast<long>(deadline % 1000u) * 1000000L};
    pthread_cond_clockwait(&queue, &mutex_of(Guard::waiters), CLOCK_MONOTONIC, &at);
}

void guard_wake_all(std::size_t channel) { pthread_cond_broadcast(&g_channels[channel % kChannels]); }

void record_os_error(int32_t code, const char* device) {
    OsError& e = t_state.os_error;
    e.code = code;
    // Threads of other sessions may fail at the same moment: strerror's one
    // buffer is no place for the text.
    char buffer[kOsErrorTextSize] = {};
    copy_cut(e.text, sizeof e.text, error_text_of(strerror_r(code, buffer, sizeof buffer), buffer));
    copy_cut(e.device, sizeof e.device, device);
}

void record_device_in_use(const char* device) { record_os_error(EBUSY, device); }

void record_no_valid_answer(const char* device) {
    record_os_error(EPROTO, device);
    copy_cut(t_state.os_error.text, sizeof t_state.os_error.text, kNoValidAnswerText);
}

namespace {
void (*g_fork_child)() = nullptr;

void guards_take_all() {
    for (pthread_mutex_t& m : g_guards) pthread_mutex_lock(&m);
}
void guards_give_back_all() {
    for (std::size_t i = kGuardCount; i-- > 0;) pthread_mutex_unlock(&g_guards[i]);
}
void fork_child_side() {
    if (g_fork_child != nullptr) g_fork_child();
    guards_give_back_all();
}
}  // namespace

// The guards are never held across a wait or nested, so taking them in
// order before the fork waits only for a few instructions of each holder.
// pthread_atfork from a shared library is undone by dlclose.
void fork_handlers_install(void (*child)()) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    g_fork_child = child;
    pthread_once(&once, [] { pthread_atfork(guards_take_all, guards_give_back_all, fork_child_side); });
}

void thread_state_release() {}
void thread_states_release_all() {}

}  // namespace icrw
