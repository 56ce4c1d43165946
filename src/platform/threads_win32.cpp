// The guards, the waits and the per-thread state on Windows.
//
// All come from Windows itself, not from the C++ runtime: the statically
// linked runtime of the posix thread model takes a TLS index at every load
// of the DLL and never gives it back. Here the guards are SRW locks and the
// wait queues condition variables, which need neither creation nor
// deletion, and each thread's state lives in
// memory of the process heap behind one TLS index. The index is taken on
// first use (the unit tests link the library without its DLL entry point),
// a thread's state is freed when the thread detaches, and at unload every
// state still held and the index itself are released.
//
// The states are chained so that unload can find the states of threads
// that are still running. A thread whose state cannot be allocated shares
// one spare state; the process is then out of memory and the per-thread
// answers are the least of its troubles.
#include "platform/threads.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace icrw {

namespace {

struct StateNode {
    ThreadState state;
    StateNode* prev = nullptr;
    StateNode* next = nullptr;
};

constexpr std::size_t kChannels = 16;
SRWLOCK g_guards[kGuardCount] = {SRWLOCK_INIT, SRWLOCK_INIT, SRWLOCK_INIT};
CONDITION_VARIABLE g_channels[kChannels] = {
    CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT,
    CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT,
    CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT,
    CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};
// Guards the chain of states, apart from the guards: a thread's first use
// of its state may come at any point.
SRWLOCK g_chain_lock = SRWLOCK_INIT;
StateNode* g_chain = nullptr;
INIT_ONCE g_index_once = INIT_ONCE_STATIC_INIT;
DWORD g_index = TLS_OUT_OF_INDEXES;
ThreadState g_spare;

BOOL CALLBACK take_index(PINIT_ONCE, PVOID, PVOID*) {
    g_index = TlsAlloc();
    return TRUE;
}

void unchain(StateNode* node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    else g_chain = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
}

StateNode* new_node() {
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(StateNode));
    if (memory == nullptr) return nullptr;
    auto* node = new (memory) StateNode();
    AcquireSRWLockExclusive(&g_chain_lock);
    node->next = g_chain;
    if (g_chain != nullptr) g_chain->prev = node;
    g_chain = node;
    ReleaseSRWLockExclusive(&g_chain_lock);
    return node;
}

void free_node(StateNode* node) {
    node->~StateNode();
    HeapFree(GetProcessHeap(), 0, node);
}

void copy_cut(char* out, std::size_t size, const char* text) {
    const std::size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

ThreadState& thread_state() {
    // TlsGetValue clears the thread's last error; a caller may be about to
    // read it for record_os_error.
    const DWORD last_error = GetLastError();
    InitOnceExecuteOnce(&g_index_once, take_index, nullptr, nullptr);
    ThreadState* state = &g_spare;
    if (g_index != TLS_OUT_OF_INDEXES) {
        auto* node = static_cast<StateNode*>(TlsGetValue(g_index));
        if (node == nullptr && (node = new_node()) != nullptr) TlsSetValue(g_index, node);
        if (node != nullptr) state = &node->state;
    }
    SetLastError(last_error);
    return *state;
}

void guard_lock(Guard guard) { AcquireSRWLockExclusive(&g_guards[static_cast<std::size_t>(guard)]); }
void guard_unlock(Guard guard) { ReleaseSRWLockExclusive(&g_guards[static_cast<std::size_t>(guard)]); }

uint64_t monotonic_ms() { return GetTickCount64(); }
// GetTickCount64 is the tick count already.
uint64_t coarse_monotonic_ms() { return GetTickCount64(); }

void guard_wait(std::size_t channel, uint64_t deadline) {
    DWORD wait = INFINITE;
    if (deadline != kNoDeadline) {
        const uint64_t now = GetTickCount64();
        const uint64_t left = deadline > now ? deadline - now : 0;
        wait = left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
    }
    SleepConditionVariableSRW(&g_channels[channel % kChannels], &g_guards[static_cast<std::size_t>(Guard::waiters)],
                              wait, 0);
}

void guard_wake_all(std::size_t channel) { WakeAllConditionVariable(&g_channels[channel % kChannels]); }

void record_os_error(int32_t code, const char* device) {
    OsError& e = thread_state().os_error;
    e.code = code;
    char text[kOsErrorTextSize] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // The system's texts end in a line break.
    std::size_t end = n;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
    text[end] = '\0';
    copy_cut(e.text, sizeof e.text, text);
    copy_cut(e.device, sizeof e.device, device);
}

void record_device_in_use(const char* device) { record_os_error(ERROR_ACCESS_DENIED, device); }

void record_no_valid_answer(const char* device) {
    record_os_error(ERROR_INVALID_DATA, device);
    OsError& e = thread_state().os_error;
    copy_cut(e.text, sizeof e.text, kNoValidAnswerText);
}

void fork_handlers_install(void (*)()) {}

void thread_state_release() {
    if (g_index == TLS_OUT_OF_INDEXES) return;
    auto* node = static_cast<StateNode*>(TlsGetValue(g_index));
    if (node == nullptr) return;
    TlsSetValue(g_index, nullptr);
    AcquireSRWLockExclusive(&g_chain_lock);
    unchain(node);
    ReleaseSRWLockExclusive(&g_chain_lock);
    free_node(node);
}

void thread_states_release_all() {
    AcquireSRWLockExclusive(&g_chain_lock);
    while (g_chain != nullptr) {
        StateNode* node = g_chain;
        unchain(node);
        free_node(node);
    }
    ReleaseSRWLockExclusive(&g_chain_lock);
    if (g_index != TLS_OUT_OF_INDEXES) {
        TlsFree(g_index);
        g_index = TLS_OUT_OF_INDEXES;
    }
    // A later call (the library used again after the unload path ran, as
    // the unit tests do) takes a fresh index instead of sharing the spare.
    InitOnceInitialize(&g_index_once);
}

}  // namespace icrw
