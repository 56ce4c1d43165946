// What icrw.dll takes from Windows instead of the C++ runtime, so that a
// load and unload of the DLL leaves nothing behind.
//
// The thread layer of the posix thread model's runtime, winpthreads, takes
// a TLS slot and a per-thread record the first time any piece of it runs
// and gives neither back when the DLL unloads: a process that loads and
// unloads the DLL some thousand times runs out of TLS slots. The DLL links
// the win32 thread model's libstdc++ and libgcc (src/entry/windows.cmake),
// but the compiler and its headers are the posix model's, so two pieces
// could still reach winpthreads: the guard of function-local statics
// (__cxa_guard_*, through pthread_once) and nanosleep (std::this_thread::
// sleep_for; winpthreads is its only definition). Both are defined here on
// Windows' own primitives, which need no set-up and no tear-down, so the
// linker takes these and no winpthreads code is linked at all.
//
// The runtime's emergency exception pool (a block malloc'ed at load, for
// throwing when memory is exhausted) is not freed at unload either; the
// runtime's own __gnu_cxx::__freeres releases it, from the destructor of a
// static object here, which runs at DLL unload after DllMain.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace __gnu_cxx {
void __freeres();
}

namespace {

// One lock for every guarded initialisation, re-entrant for the thread
// that holds it (one static's initialiser may use another static). A
// zeroed SRW lock is ready to use and holds no resource.
SRWLOCK g_guard_lock = SRWLOCK_INIT;
DWORD g_guard_owner = 0;
int g_guard_depth = 0;

void enter_guard() {
    const DWORD self = GetCurrentThreadId();
    if (__atomic_load_n(&g_guard_owner, __ATOMIC_RELAXED) == self) {
        ++g_guard_depth;
        return;
    }
    AcquireSRWLockExclusive(&g_guard_lock);
    __atomic_store_n(&g_guard_owner, self, __ATOMIC_RELAXED);
    g_guard_depth = 1;
}

void leave_guard() {
    if (--g_guard_depth > 0) return;
    __atomic_store_n(&g_guard_owner, 0, __ATOMIC_RELAXED);
    ReleaseSRWLockExclusive(&g_guard_lock);
}

// The first byte of a guard is non-zero once its static is initialised.
bool initialised(const int64_t* guard) {
    return __atomic_load_n(reinterpret_cast<const char*>(guard), __ATOMIC_ACQUIRE) != 0;
}

struct ReleaseAtUnload {
    ~ReleaseAtUnload() { __gnu_cxx::__freeres(); }
} g_release_at_unload;

}  // namespace

extern "C" {

int __cxa_guard_acquire(int64_t* guard) {
    if (initialised(guard)) return 0;
    enter_guard();
    if (initialised(guard)) {
        leave_guard();
        return 0;
    }
    return 1;
}

void __cxa_guard_release(int64_t* guard) {
    __atomic_store_n(reinterpret_cast<char*>(guard), 1, __ATOMIC_RELEASE);
    leave_guard();
}

void __cxa_guard_abort(int64_t* /*guard*/) { leave_guard(); }

// Sleeps for the request, rounded up to whole milliseconds; nothing
// interrupts a Windows Sleep, so nothing remains.
int nanosleep(const struct timespec* request, struct timespec* remain) {
    if (request == nullptr || request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    uint64_t ms = static_cast<uint64_t>(request->tv_sec) * 1000u +
                  static_cast<uint64_t>((request->tv_nsec + 999999L) / 1000000L);
    while (ms > 0) {
        const DWORD step = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
        Sleep(step);
        ms -= step;
    }
    if (remain != nullptr) {
        remain->tv_sec = 0;
        remain->tv_nsec = 0;
    }
    return 0;
}

}  // extern "C"
