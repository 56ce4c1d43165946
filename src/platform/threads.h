// The state the library keeps per calling thread, and the short locks and
// waits that its session locks (core/fair_lock.h) are built on.
//
// Each thread has one state of the platform's making: the operating
// system's error of its last port failure, which the platform records
// itself, and a room of plain bytes that the layers above keep their own
// per-thread record in (core/thread_record.h: the session, the last status,
// the call under way). The platform knows nothing of that record; it only
// gives each thread its room, zero-filled on the thread's first use, and
// releases it with the thread.
//
// The guards are a few locks of the whole process, each over one table and
// held for a few instructions, never across an exchange: they need neither
// creation nor destruction, so they hold from load to unload.
//
// threads_posix.cpp takes them from pthreads and the thread-local storage
// from the C++ standard library; threads_win32.cpp from Windows itself (SRW
// locks, condition variables, a TLS index with memory of its own, released
// at thread detach and at unload), so that loading and unloading the DLL
// leaves nothing behind.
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

// Bytes each thread holds for the layers above; enough for core's record.
inline constexpr std::size_t kThreadRoomSize = 64;

struct ThreadState {
    OsError os_error;
    alignas(8) unsigned char room[kThreadRoomSize] = {};
};

// The calling thread's state, zero-filled on first use.
ThreadState& thread_state();

// The guards, one for each table.
enum class Guard { waiters, sessions, port_map };
inline constexpr std::size_t kGuardCount = 3;
void guard_lock(Guard guard);
void guard_unlock(Guard guard);

class Guarded {
public:
    explicit Guarded(Guard guard) : guard_(guard) { guard_lock(guard); }
    ~Guarded() { guard_unlock(guard_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

private:
    Guard guard_;
};

// Milliseconds of a clock that only moves forward.
uint64_t monotonic_ms();
// The same clock read cheaply, to within the system's tick (a few
// milliseconds): for bounds of seconds that are tested at every byte.
uint64_t coarse_monotonic_ms();
inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// With Guard::waiters held: sleeps on one of a few wait queues (chosen by
// `channel`, any number) until woken or until monotonic_ms() reaches
// deadline, releasing the guard meanwhile and holding it again on return.
// A wake-up may come for another waiter of the queue, or for none: the
// caller tests its own condition again.
void guard_wait(std::size_t channel, uint64_t deadline);
// With Guard::waiters held: wakes every sleeper of channel's queue.
void guard_wake_all(std::size_t channel);

// Records the operating system's error `code` of a failed port operation
// on `device` in the calling thread's state, with the system's text for it.
void record_os_error(int32_t code, const char* device);
// Records the system's error for a device that is in use (EBUSY,
// ERROR_ACCESS_DENIED), for a device that another session holds.
void record_device_in_use(const char* device);
// Records a line that brought bytes but no valid answer (noise, a flood, a
// reader that never stops sending) as EPROTO (ERROR_INVALID_DATA on
// Windows) with kNoValidAnswerText: what tells it from a silent reader.
inline constexpr const char* kNoValidAnswerText = "bytes came, but never a valid answer";
void record_no_valid_answer(const char* device);

// fork() on POSIX: installs, once, handlers that take every guard before a
// fork (so that the child never inherits one held by a thread it lacks),
// give them back after it in both processes, and in the child run
// `child` first, with the guards still held and the forking thread alone.
// Does nothing on Windows, which has no fork.
void fork_handlers_install(void (*child)());

// Windows thread detach: frees the calling thread's state. Does nothing on
// POSIX, where thread_local storage goes with its thread.
void thread_state_release();
// Library unload: frees the state of every thread and the TLS index.
void thread_states_release_all();

}  // namespace icrw
