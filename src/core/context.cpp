// Storage and lifecycle of the library-wide context.
//
// The context is never destroyed by the C++ runtime: a static object with a
// destructor would be torn down by an exit handler in an order of the
// runtime's choosing, before or after the library's own unload step, and
// the unload would then close the port through a freed object. It lives in
// a union whose destructor does nothing, and library_unload is the one path
// that releases what it holds.
#include "core/context.h"

#include <new>

#include "core/trace.h"

namespace icrw {

namespace {

union ContextStorage {
    ReaderContext context;
    constexpr ContextStorage() : context() {}
    ~ContextStorage() {}
};

// Constant-initialised, so its load-time values hold before any code of the
// library (or of a caller's static constructors) runs.
constinit ContextStorage g_storage;

void clear_call_record(ThreadState& state) {
    state.reader_status = -1;
    state.os_error = OsError{};
}

// Releases the port without a request to the reader and closes the trace;
// both are forgotten, so a second run finds nothing to release.
void release_port_and_trace(ReaderContext& ctx) {
    if (ctx.port) {
        ctx.port->close();
        ctx.port.reset();
    }
    trace_close();
}

}  // namespace

ReaderContext& context() { return g_storage.context; }

ExportCall::ExportCall() {
    if (library_lock() == 1) clear_call_record(thread_state());
}

ExportCall::~ExportCall() { library_unlock(); }

void library_unload() {
    {
        const ContextLock lock;
        release_port_and_trace(g_storage.context);
    }
    thread_states_release_all();
}

void context_reset_for_tests() {
    {
        const ContextLock lock;
        ReaderContext& ctx = g_storage.context;
        release_port_and_trace(ctx);
        ctx.~ReaderContext();
        new (&ctx) ReaderContext();
    }
    // The calling thread starts as a fresh thread of a fresh load.
    thread_state() = ThreadState{};
}

}  // namespace icrw
