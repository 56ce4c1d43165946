// The sessions: the default one, the table of the others, the calls that
// hold them, and the unload that closes them all.
//
// The default session is never destroyed by the C++ runtime: a static
// object with a destructor would be torn down by an exit handler in an
// order of the runtime's choosing, before or after the library's own unload
// step, and the unload would then close the port through a freed object.
// It lives in a union whose destructor does nothing, and library_unload is
// the one path that releases what it holds. So does the spent session, the
// one that a thread whose session was freed is held on: its every exchange
// and open is refused, and its lock keeps such threads off each other's
// buffers.
//
// A session in the table counts the calls that hold it or wait for it
// (under the sessions guard): icrw_session_free refuses a session with any,
// and the unload frees only the sessions without any, leaving the others
// closed in the table, since their callers still hold their address. Once
// the library is closing, icrw_session_free refuses every session: the
// unload works through them.
#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>
#include <thread>

#include "core/fair_lock.h"
#include "core/port_map.h"
#include "core/status.h"
#include "core/trace.h"
#include "icrw/icrw_ext.h"
#include "core/thread_record.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace icrw {

namespace {

struct Session {
    ReaderContext context;
    FairLock lock;
    int32_t number = 0;
    int users = 0;  // calls holding or awaiting it (sessions guard)
    // What its open port holds, null for none (sessions guard); held apart
    // so that the default session stays constant-initialised.
    std::unique_ptr<std::string> device;
    // In the child of a fork(): the session had a port open or a call
    // inside it at the fork, so it is the parent's (see take_over_in_child).
    bool parents = false;
};

bool holds(const Session& s, const std::string& device) { return s.device && *s.device == device; }

union SessionStorage {
    Session session;
    constexpr SessionStorage() : session() {}
    ~SessionStorage() {}
};

// Constant-initialised, so their load-time values hold before any code of
// the library (or of a caller's static constructors) runs.
constinit SessionStorage g_default;
constinit SessionStorage g_spent;
constinit std::atomic<bool> g_closing{false};
// Set by the first icrw_session_new (before the session enters the table,
// under the sessions guard that every later pin takes): until then every
// call is on the default session, and context() need not ask the thread.
constinit std::atomic<bool> g_sessions_made{false};
// Under the sessions guard.
Session* g_live[kMaxSessions] = {};
int32_t g_next_number = 1;

Session& default_session() { return g_default.session; }
Session& spent_session() { return g_spent.session; }
bool in_table(const Session& s) { return &s != &default_session() && &s != &spent_session(); }

Session** slot_of(int32_t number) {
    for (Session*& s : g_live)
        if (s != nullptr && s->number == number) return &s;
    return nullptr;
}

// The session a call of a thread on `number` holds, counted as in use.
Session& pin(int32_t number) {
    if (number == 0) return default_session();
    const Guarded guard(Guard::sessions);
    Session** slot = slot_of(number);
    if (slot == nullptr) return spent_session();
    ++(*slot)->users;
    return **slot;
}

void unpin(Session& s) {
    if (!in_table(s)) return;
    const Guarded guard(Guard::sessions);
    --s.users;
}

void clear_call_record(ThreadRecord& state) {
    state.reader_status = -1;
    thread_state().os_error = OsError{};
}

void enter_call(bool clears) {
    ThreadRecord& state = thread_record();
    if (state.call_depth++ > 0) return;
    state.in_export_call = clears;
    if (clears) clear_call_record(state);
    Session& s = pin(state.session);
    s.lock.lock();
    state.bound = &s;
}

void leave_call() {
    ThreadRecord& state = thread_record();
    if (--state.call_depth > 0) return;
    auto* s = static_cast<Session*>(state.bound);
    state.bound = nullptr;
    state.in_export_call = false;
    s->lock.unlock();
    unpin(*s);
}

// Runs release with the calling thread bound to s, as a call on it would
// be (the trace closes through context()).
template <typename Release>
void with_session(Session& s, Release release) {
    ThreadRecord& state = thread_record();
    void* const before = state.bound;
    state.bound = &s;
    release();
    state.bound = before;
}

// Releases the session's port without a request to the reader and closes
// its trace; both are forgotten, so a second run finds nothing to release.
void release_port_and_trace(Session& s, bool guarded) {
    with_session(s, [&s] {
        ReaderContext& ctx = s.context;
        if (ctx.port) {
            ctx.port->close();
            ctx.port.reset();
        }
        trace_close();
    });
    if (!guarded) {
        s.device.reset();
        return;
    }
    const Guarded guard(Guard::sessions);
    s.device.reset();
}

// The sessions of the table, as they stand.
void list_live(Session* (&live)[kMaxSessions], bool guarded) {
    if (guarded) guard_lock(Guard::sessions);
    std::copy(std::begin(g_live), std::end(g_live), std::begin(live));
    if (guarded) guard_unlock(Guard::sessions);
}

// Frees a session of the table unless a call holds it or waits for it.
void free_if_unused(Session* s) {
    {
        const Guarded guard(Guard::sessions);
        if (s->users > 0) return;
        for (Session*& slot : g_live)
            if (slot == s) slot = nullptr;
    }
    delete s;
}

// False when the session's call outlasts the wait: it keeps its port, and
// the end of the process releases it.
bool close_at_unload(Session& s, UnloadWait wait, uint64_t deadline) {
    if (wait == UnloadWait::never) {
        release_port_and_trace(s, false);
        return true;
    }
    if (!s.lock.lock(deadline)) return false;
    release_port_and_trace(s, true);
    s.lock.unlock();
    return true;
}

// In the child of a fork(), run by the fork handler with the guards held
// and the forking thread alone, for every session it inherited. No call
// of the parent's threads goes on here, so the lock is given back free
// and no call counts as holding the session. A session that had a port
// open (the parent's reader: its frames would mix with the parent's) or a
// call inside it (its context half-way through that call) is the
// parent's: the child's copy of the port's descriptor is closed without
// releasing the parent's locks on it, and every exchange and open on it
// is refused with ST_NO_SESSION. An idle session without a port serves
// the child as it did the parent. Every inherited trace is dropped
// unwritten and tracing is off: the file's offset is shared with the
// parent, whose records the child's would mix with.
void take_over_in_child(Session& s) {
    const bool busy = s.lock.reset_in_forked_child();
    s.users = 0;
    ReaderContext& ctx = s.context;
    if (ctx.trace_file != nullptr) platform_abandon_inherited_file(ctx.trace_file);
    ctx.trace_file = nullptr;
    ctx.trace_flag = 0;
    if (busy || ctx.port) s.parents = true;
    if (ctx.port) {
        ctx.port->close();
        ctx.port.reset();
    }
}

void forked_child() {
    take_over_in_child(default_session());
    take_over_in_child(spent_session());
    for (Session* s : g_live)
        if (s != nullptr) take_over_in_child(*s);
}

// The thread's status fields are its own on the session it works on once a
// call of its own has written them there.
bool owns_status(const ThreadRecord& t) { return t.status_session == t.session; }

void adopt_session_status(ThreadRecord& t) {
    const ReaderContext& ctx = context();
    t.last_status = ctx.last_status.session_value();
    t.operation_code = ctx.operation_code.session_value();
    t.status_session = t.session;
}

// Wakes the waits of the default session and of the sessions listed.
void wake_waits(Session* (&live)[kMaxSessions]) {
    default_session().context.wait.wake();
    for (Session* s : live)
        if (s != nullptr) s->context.wait.wake();
}

// Frees a session of the table that no call holds or waits for; 1 (nothing
// done) otherwise, as for a number that is not a live session.
int32_t free_unused(int32_t number) {
    Session* s = nullptr;
    {
        const Guarded guard(Guard::sessions);
        Session** slot = number > 0 ? slot_of(number) : nullptr;
        if (slot == nullptr || (*slot)->users > 0 || g_closing.load(std::memory_order_acquire)) return 1;
        s = *slot;
        *slot = nullptr;
    }
    release_port_and_trace(*s, true);
    forget_port_map(number);
    delete s;
    return 0;
}

}  // namespace

PerThreadField::operator int32_t() const {
    const ThreadRecord& t = thread_record();
    return owns_status(t) ? t.*member_ : session_value_;
}

PerThreadField& PerThreadField::operator=(int32_t value) {
    ThreadRecord& t = thread_record();
    if (t.in_export_call) {
        if (!owns_status(t)) adopt_session_status(t);
        t.*member_ = value;
        session_value_ = value;
    } else if (owns_status(t)) {
        t.*member_ = value;
    } else {
        session_value_ = value;
    }
    return *this;
}

ReaderContext& context() {
    if (!g_sessions_made.load(std::memory_order_relaxed)) return default_session().context;
    void* const bound = thread_record().bound;
    return bound != nullptr ? static_cast<Session*>(bound)->context : default_session().context;
}

ExportCall::ExportCall() { enter_call(true); }
ExportCall::~ExportCall() { leave_call(); }
ContextLock::ContextLock() { enter_call(false); }
ContextLock::~ContextLock() { leave_call(); }

int32_t session_refusal(int32_t closed) {
    const auto* bound = static_cast<const Session*>(thread_record().bound);
    if (bound != nullptr && (bound == &spent_session() || bound->parents)) return ST_NO_SESSION;
    return g_closing.load(std::memory_order_acquire) ? closed : 0;
}

bool library_closing() { return g_closing.load(std::memory_order_acquire); }

// Under the sessions guard, so that the session cannot be freed meanwhile.
bool session_wait_cancel(int32_t number) {
    if (number == 0) return default_session().context.wait.cancel();
    const Guarded guard(Guard::sessions);
    Session** slot = number > 0 ? slot_of(number) : nullptr;
    return slot != nullptr && (*slot)->context.wait.cancel();
}

bool claim_device(const std::string& device) {
    auto* self = static_cast<Session*>(thread_record().bound);
    if (self == nullptr) self = &default_session();
    auto claimed = std::make_unique<std::string>(device);
    {
        const Guarded guard(Guard::sessions);
        bool taken = &default_session() != self && holds(default_session(), device);
        for (const Session* s : g_live)
            if (s != nullptr && s != self && holds(*s, device)) taken = true;
        if (!taken) {
            self->device = std::move(claimed);
            return true;
        }
    }
    record_device_in_use(device.c_str());
    return false;
}

void release_device() {
    auto* self = static_cast<Session*>(thread_record().bound);
    if (self == nullptr) self = &default_session();
    std::unique_ptr<std::string> released;
    const Guarded guard(Guard::sessions);
    released = std::move(self->device);
}

void library_load() { fork_handlers_install(forked_child); }

void library_unload(UnloadWait wait) {
    g_closing.store(true, std::memory_order_release);
    const bool waits = wait == UnloadWait::for_calls;
    const uint64_t deadline = waits ? monotonic_ms() + kUnloadWaitMs : 0;
    Session* live[kMaxSessions] = {};
    list_live(live, waits);
    // A wait between its polls looks at the closing mark once woken.
    if (waits) wake_waits(live);
    bool all_closed = close_at_unload(default_session(), wait, deadline);
    for (Session* s : live) {
        if (s == nullptr) continue;
        all_closed = close_at_unload(*s, wait, deadline) && all_closed;
        if (waits) free_if_unused(s);
    }
    // A thread still inside a call keeps its state, and so every thread.
    if (waits && all_closed) thread_states_release_all();
}

void context_reset_for_tests() {
    Session* live[kMaxSessions] = {};
    list_live(live, true);
    for (Session* s : live) {
        if (s == nullptr) continue;
        release_port_and_trace(*s, true);
        free_if_unused(s);
    }
    for (Session* s : {&default_session(), &spent_session()}) {
        s->lock.lock();
        release_port_and_trace(*s, true);
        ReaderContext& ctx = s->context;
        ctx.~ReaderContext();
        new (&ctx) ReaderContext();
        s->parents = false;
        s->lock.unlock();
    }
    g_closing.store(false, std::memory_order_release);
    // The calling thread starts as a fresh thread of a fresh load.
    thread_record() = ThreadRecord{};
    thread_state().os_error = OsError{};
}

}  // namespace icrw

using icrw::Guard;
using icrw::Guarded;

extern "C" int32_t ICRW_CALL icrw_session_new(void) {
    if (icrw::g_closing.load(std::memory_order_acquire)) return -1;
    auto* s = new (std::nothrow) icrw::Session();
    if (s == nullptr) return -1;
    icrw::g_sessions_made.store(true, std::memory_order_relaxed);
    {
        const Guarded guard(Guard::sessions);
        for (icrw::Session*& slot : icrw::g_live) {
            if (slot != nullptr || icrw::g_next_number == INT32_MAX) continue;
            s->number = icrw::g_next_number++;
            slot = s;
            return s->number;
        }
    }
    delete s;
    return -1;
}

extern "C" int32_t ICRW_CALL icrw_session_use(int32_t session) {
    if (session != 0) {
        const Guarded guard(Guard::sessions);
        if (session < 0 || icrw::slot_of(session) == nullptr) return 1;
    }
    icrw::thread_record().session = session;
    return 0;
}

// A session whose wait is under way is freed once the cancelled wait has
// returned, within the bound that the unload keeps for a call.
extern "C" int32_t ICRW_CALL icrw_session_free(int32_t session) {
    if (icrw::free_unused(session) == 0) return 0;
    if (session <= 0 || !icrw::session_wait_cancel(session)) return 1;
    const uint64_t deadline = icrw::monotonic_ms() + icrw::kUnloadWaitMs;
    constexpr auto kRecheck = std::chrono::milliseconds(2);
    while (icrw::monotonic_ms() < deadline) {
        std::this_thread::sleep_for(kRecheck);
        if (icrw::free_unused(session) == 0) return 0;
    }
    return 1;
}
