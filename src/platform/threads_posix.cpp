// The library lock and the per-thread state on POSIX.
//
// Both come from the C++ standard library: a std::mutex, constant-
// initialised and trivially destructible, and a thread_local state of plain
// values, which needs no destructor at thread exit and so never holds the
// shared library loaded after dlclose. The lock is made recursive by the
// depth counter in the calling thread's state: only the outermost hold
// touches the mutex.
#include "platform/threads.h"

#include <cstring>
#include <mutex>

namespace icrw {

namespace {
constinit std::mutex g_lock;
constinit thread_local ThreadState t_state;

// Copies text into out (size bytes), cut to fit and NUL-terminated.
void copy_cut(char* out, std::size_t size, const char* text) {
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}
}  // namespace

ThreadState& thread_state() { return t_state; }

int library_lock() {
    if (t_state.lock_depth == 0) g_lock.lock();
    return ++t_state.lock_depth;
}

void library_unlock() {
    if (--t_state.lock_depth == 0) g_lock.unlock();
}

void record_os_error(int32_t code, const char* device) {
    OsError& e = t_state.os_error;
    e.code = code;
    // strerror_r comes in two forms (GNU returns the text, XSI fills the
    // buffer); the library lock is held here, so strerror's one buffer is
    // safe enough and the same everywhere.
    copy_cut(e.text, sizeof e.text, std::strerror(code));
    copy_cut(e.device, sizeof e.device, device);
}

void thread_state_release() {}
void thread_states_release_all() {}

}  // namespace icrw
