// The record of one reader connection, and the sessions that hold them.
//
// A context holds what one connection needs: the open port, the remembered
// line speed, the last status, the operation code of the command under way,
// the exchange's retry counters and the trace file. The bytes of an
// exchange are not here: each call keeps them in a buffer of its own
// (commands/command.h). Each session holds one context and a lock
// of its own; every thread works on one session, the default session 0
// until it chooses another (icrw_session_use), and every export works on
// the context of the calling thread's session.
//
// The default session is a static object holding its load-time values
// before the first call, so a program that never chooses a session sees
// one reader connection per loaded library. Further sessions are made and
// freed by icrw_session_new and icrw_session_free, numbered from 1 and
// never numbered twice in a process, so a stale number never reaches
// another reader; a thread whose session was freed has every exchange and
// open refused with ST_NO_SESSION until it chooses again.
//
// Threads: every export holds its session's lock while it works on the
// context (ExportCall, ContextLock below); calls on different sessions run
// at once. The last status and the operation code it is read under are
// kept per calling thread, so that the error query answers each thread
// about its own last call, and per session, for the threads that have made
// no call of their own on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/card_track.h"
#include "core/thread_record.h"
#include "core/wait_signal.h"
#include "icrw/icrw_ext.h"
#include "platform/serial_port.h"
#include "platform/threads.h"

namespace icrw {

// A request's hex text as callers know it: NUL-terminated in 512 bytes, at
// most 510 even characters, a request frame of at most 257 bytes.
inline constexpr std::size_t kCommandTextSize = 512;
inline constexpr int32_t kDefaultLineSpeed = 115200;
// Sessions that may be live at once, besides the default session.
inline constexpr std::size_t kMaxSessions = ICRW_SESSIONS_MAX;
// How long the unload waits for a call under way to end: one exchange
// with a silent reader (a read's deadline) and room to spare.
inline constexpr uint64_t kUnloadWaitMs = 2500;

// A field of the context that each thread has its own copy of, beside the
// session's copy: a call of an export writes both, and a thread that has
// made no call on its session yet reads the session's copy (so that a
// program calling on a worker thread and asking the error query on another
// gets the worker's answer), and a write outside a call (the error query's
// null buffer) goes where the thread reads. A thread's first write inside a
// call makes both status fields its own, starting from the session's.
class PerThreadField {
public:
    using Member = int32_t ThreadRecord::*;
    constexpr explicit PerThreadField(Member member) : member_(member) {}
    PerThreadField(const PerThreadField&) = delete;

    operator int32_t() const;
    PerThreadField& operator=(int32_t value);
    PerThreadField& operator=(const PerThreadField& other) { return *this = static_cast<int32_t>(other); }
    // The value of the last call on the session, whichever thread made it.
    int32_t session_value() const { return session_value_; }

    template <typename Stream>
    friend auto operator<<(Stream& out, const PerThreadField& field) -> decltype(out << int32_t{}) {
        return out << static_cast<int32_t>(field);
    }

private:
    Member member_;
    int32_t session_value_ = 0;
};

struct ReaderContext {
    PerThreadField operation_code{&ThreadRecord::operation_code};
    std::unique_ptr<SerialPort> port;  // null whenever no port is open
    int32_t port_number = 0;
    int32_t line_speed = kDefaultLineSpeed;
    PerThreadField last_status{&ThreadRecord::last_status};
    std::FILE* trace_file = nullptr;
    int32_t resend_counter = 0;
    int32_t nak_counter = 0;
    int32_t trace_flag = 0;
    // What the line may still hold (transport/exchange.cpp): answers the
    // reader may still owe to an exchange that did not end with its own.
    bool line_unsure = false;
    // Reader-information answers the reader may still owe (to requests
    // that timed out), which look like the confirmation's own.
    int32_t info_answers_owed = 0;
    // The waits for a card (card/waits.cpp): the card opened last, the
    // poll interval, and the signal that ends a wait under way.
    CardTrack card;
    int32_t poll_interval_ms = ICRW_POLL_INTERVAL_DEFAULT;
    WaitSignal wait;
};

// The context of the session that the calling thread's call holds; outside
// a call, that of the default session.
ReaderContext& context();

// Held by every export that starts a call of its own: the outermost export
// of a call takes the lock of the calling thread's session (in the order
// the threads asked for it) and clears the thread's diagnosis values of
// the call before (reader status, OS error).
class ExportCall {
public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
};

// Held by the exports that only read what the last call left (the error
// query, the diagnosis queries): the session's lock, nothing cleared.
class ContextLock {
public:
    ContextLock();
    ~ContextLock();
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
};

// What a call gets in place of an exchange or an open: ST_NO_SESSION on a
// session that was freed, `closed` (the status a closed port gives that
// step) once the library is closing, and 0 when it may go ahead.
int32_t session_refusal(int32_t closed);

// Whether the library is unloading: every exchange and open is refused.
bool library_closing();

// Ends the wait under way on session `number` (0 the default session)
// without its lock (WaitSignal::cancel); false when no wait is under way
// or the number is not a live session.
bool session_wait_cancel(int32_t number);

// One device, one session: claims device (the text the port number maps
// to) for the calling thread's session, false when another session holds
// it (the system's in-use error is then recorded, as for a port that
// another program holds); released when the port is.
bool claim_device(const std::string& device);
void release_device();

// Library unload, the one ordered path. It marks the library as closing,
// so that every later exchange and open fails at once, then takes each
// session's lock (waiting at most kUnloadWaitMs in all for the calls under
// way, whose next exchange is refused) and releases its open port without
// a request to the reader and flushes and closes its trace file, each at
// most once however often this runs; then, unless a call outlasted the
// wait and keeps its session (and its port), the per-thread states. With
// UnloadWait::never (a process whose other threads have ended, and may have
// ended holding a lock) it takes no lock at all and keeps the states.
enum class UnloadWait { for_calls, never };
// Library load on POSIX: installs what a fork() does to the sessions. In the
// child, a session that had a port open or a call inside it at the fork is
// the parent's: its exchanges and opens get ST_NO_SESSION, and neither the
// child's calls nor its exit release the parent's hold on the port or
// write into the parent's trace; the other sessions serve the child.
void library_load();
void library_unload(UnloadWait wait = UnloadWait::for_calls);

// Puts the library back to its load-time state: every session freed, the
// default session's context at its load-time values (port and trace file
// released as at unload), the closing mark taken away; session numbers go
// on counting. Used by tests to start every case from a fresh load.
void context_reset_for_tests();

}  // namespace icrw
