// Storage and lifecycle of the library-wide context.
#include "core/context.h"

#include <new>

#include "core/trace.h"

namespace icrw {

namespace {
// Constant-initialised, so its load-time values hold before any code of the
// library (or of a caller's static constructors) runs.
constinit ReaderContext g_context;
}  // namespace

ReaderContext& context() { return g_context; }

void library_unload() {
    ReaderContext& ctx = g_context;
    if (ctx.port) {
        ctx.port->close();
        ctx.port.reset();
    }
    trace_close();
}

void context_reset_for_tests() {
    library_unload();
    g_context.~ReaderContext();
    new (&g_context) ReaderContext();
}

}  // namespace icrw
