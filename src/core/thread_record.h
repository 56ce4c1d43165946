// Core's record of each calling thread, kept in the room the platform gives
// every thread (platform/threads.h).
//
// Each thread names the session it works on and, while one of its calls
// runs, the session that call holds; the depth counter lets an export that
// calls another export (a byte form and its hex form, a command and the
// conversions it uses) run inside the call that holds the session already.
//
// Each thread keeps its own last status and the operation code that status
// is read under, so that the error query answers the calling thread about
// its own last call, and beside them the reader status byte of its last
// validated answer. The status is the thread's own once it has made a call
// on its session (status_session); until then it reads the session's
// (core/context.h). The operating system's error of its last port failure
// is the platform's to record, in the thread's platform state.
#pragma once

#include <cstdint>

namespace icrw {

struct ThreadRecord {
    int32_t last_status = 0;
    int32_t operation_code = 0;
    int32_t reader_status = -1;  // -1: the call received no validated answer
    int call_depth = 0;          // exports of the thread's call under way
    int32_t session = 0;         // the session the thread works on
    void* bound = nullptr;       // the session its call under way holds
    bool in_export_call = false; // inside an export's call, not a query
    int32_t status_session = -1; // the session its own last status is of; -1: none
};

// The calling thread's record, with the values above on its first use.
ThreadRecord& thread_record();

}  // namespace icrw
