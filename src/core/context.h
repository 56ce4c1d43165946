// The one library-wide record.
//
// Every export works on this single context: the open port, the remembered
// line speed, the last status, the operation code of the command under way,
// the exchange's retry counters, the trace file and the four work buffers
// that each exchange overwrites. It is a static object holding its load-time
// values before the first call, so there is exactly one reader connection
// per loaded library.
//
// Threads: every export holds the library lock while it works on the
// context (ExportCall, ContextLock below), and the last status and the
// operation code it is read under are kept per calling thread, so that the
// error query answers each thread about its own last call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/serial_port.h"
#include "platform/threads.h"

namespace icrw {

// A command text is NUL-terminated in 512 bytes: at most 510 even characters,
// a request frame of at most 257 bytes.
inline constexpr std::size_t kCommandTextSize = 512;
inline constexpr std::size_t kSendBufferSize = 512;
// At most 256 answer bytes are stored; their response text takes 512
// characters and a NUL.
inline constexpr std::size_t kMaxAnswerBytes = 256;
inline constexpr std::size_t kReceiveBufferSize = 2 * kMaxAnswerBytes + 1;
inline constexpr std::size_t kScratchSize = 1024;
inline constexpr int32_t kDefaultLineSpeed = 115200;

// A field of the context that each thread has its own copy of: it reads and
// writes the calling thread's value in its ThreadState, and otherwise reads
// like the int32_t it holds.
class PerThreadField {
public:
    using Member = int32_t ThreadState::*;
    constexpr explicit PerThreadField(Member member) : member_(member) {}
    PerThreadField(const PerThreadField&) = delete;

    operator int32_t() const { return thread_state().*member_; }
    PerThreadField& operator=(int32_t value) {
        thread_state().*member_ = value;
        return *this;
    }
    PerThreadField& operator=(const PerThreadField& other) { return *this = static_cast<int32_t>(other); }

    template <typename Stream>
    friend auto operator<<(Stream& out, const PerThreadField& field) -> decltype(out << int32_t{}) {
        return out << static_cast<int32_t>(field);
    }

private:
    Member member_;
};

struct ReaderContext {
    PerThreadField operation_code{&ThreadState::operation_code};
    std::unique_ptr<SerialPort> port;  // null whenever no port is open
    int32_t port_number = 0;
    int32_t line_speed = kDefaultLineSpeed;
    PerThreadField last_status{&ThreadState::last_status};
    std::FILE* trace_file = nullptr;
    int32_t resend_counter = 0;
    int32_t nak_counter = 0;
    int32_t trace_flag = 0;
    char command_text[kCommandTextSize] = {};
    uint8_t send_buffer[kSendBufferSize] = {};
    char receive_buffer[kReceiveBufferSize] = {};
    uint8_t scratch[kScratchSize] = {};
};

ReaderContext& context();

// Held by every export that starts a call of its own: takes the library
// lock, and the outermost export of a call clears the calling thread's
// diagnosis values of the call before (reader status, OS error).
class ExportCall {
public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
};

// Held by the exports that only read what the last call left (the error
// query, the diagnosis queries) and by set-up that must not clear it.
class ContextLock {
public:
    ContextLock() { library_lock(); }
    ~ContextLock() { library_unlock(); }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;
};

// Library unload, the one ordered path: an open port is released without a
// request to the reader, an open trace file is flushed and closed, each at
// most once however often this runs, and then the per-thread states.
void library_unload();

// Puts the context back to its load-time values (releasing port and trace
// file as at unload). Used by tests to start every case from a fresh load.
void context_reset_for_tests();

}  // namespace icrw
