// The driver's log (see driver_log.h): pcscd exports log_msg to the
// drivers it loads; the reference is weak, so the driver also loads into
// a program that has none.
#include "driver_log.h"

#include <cstdarg>
#include <cstdio>

#if __has_include(<ifdhandler.h>)
extern "C" void log_msg(const int priority, const char* fmt, ...) __attribute__((weak));
#else
// Built for `icrw vpcd`, which no pcscd loads.
static void (*const log_msg)(const int, const char*, ...) = nullptr;
#endif

namespace icrw::pcsc {

namespace {
constexpr std::size_t kLineSize = 256;
LogSink sink = nullptr;
}

void set_log_sink(LogSink to) { sink = to; }

void driver_log(LogLevel level, const char* format, ...) {
    if (log_msg == nullptr && sink == nullptr) return;
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (sink != nullptr) {
        sink(level, line);
        return;
    }
    // pcscd's priorities are 0 (debug) to 2 (error), as LogLevel's.
    log_msg(static_cast<int>(level), "icrw: %s", line);
}

}  // namespace icrw::pcsc
