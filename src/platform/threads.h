// The library's one lock and the state it keeps per calling thread.
//
// Every export that touches the context runs under one lock, so two threads
// never share the work buffers halfway through a command. The lock is
// recursive through a depth counter in the calling thread's state: an export
// that calls another export (a byte form and its hex form, a command and the
// conversions it uses) takes it again without waiting for itself.
//
// Each thread keeps its own last status and the operation code that status
// is read under, so that the error query answers the calling thread about
// its own last call, and beside them the diagnosis values of that call: the
// reader status byte of its last validated answer and the operating
// system's error of its last port failure.
//
// threads_posix.cpp takes the lock and the thread-local storage from the
// C++ standard library; threads_win32.cpp from Windows itself (an SRW lock
// and a TLS index with memory of its own, released at thread detach and at
// unload), so that loading and unloading the DLL leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace icrw {

// Room for the system's description of an error and for a device path;
// longer texts are cut.
inline constexpr std::size_t kOsErrorTextSize = 256;
inline constexpr std::size_t kDevicePathSize = 256;

struct OsError {
    int32_t code = 0;  // errno or GetLastError(); 0: no port failure
    char text[kOsErrorTextSize] = {};
    char device[kDevicePathSize] = {};
};

struct ThreadState {
    int32_t last_status = 0;
    int32_t operation_code = 0;
    int32_t reader_status = -1;  // -1: the call received no validated answer
    int lock_depth = 0;          // how often this thread holds the lock (POSIX)
    OsError os_error;
};

// The calling thread's state, created with the values above on first use.
ThreadState& thread_state();

// Takes the library lock (again, for a thread that already holds it) and
// returns how often the calling thread now holds it: 1 for the outermost
// export of a call.
int library_lock();
void library_unlock();

// Records the operating system's error `code` of a failed port operation
// on `device` in the calling thread's state, with the system's text for it.
void record_os_error(int32_t code, const char* device);

// Windows thread detach: frees the calling thread's state. Does nothing on
// POSIX, where thread_local storage goes with its thread.
void thread_state_release();
// Library unload: frees the state of every thread and the TLS index.
void thread_states_release_all();

}  // namespace icrw
