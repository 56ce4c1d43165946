// The driver's log: lines into pcscd's own log (shown with pcscd -d), to
// the sink of a program that serves the slots itself, or nowhere (a test,
// a fuzzer).
//
// Lines say what happened (a slot powered, a command's header and status
// word, a line that failed), never the data of a command or a response:
// LOAD KEYS carries a key, a trailer write two, and an APDU to a CPU card
// or a SAM may carry a PIN or a key that only the application knows.
#pragma once

namespace icrw::pcsc {

enum class LogLevel { debug = 0, info = 1, error = 2 };

#if defined(__MINGW32__)
// MinGW's C++ library formats as GNU's does (%zu included).
#define ICRW_LOG_FORMAT gnu_printf
#else
#define ICRW_LOG_FORMAT printf
#endif
void driver_log(LogLevel level, const char* format, ...) __attribute__((format(ICRW_LOG_FORMAT, 2, 3)));

// A program that serves the slots itself (`icrw vpcd`) takes the lines in
// place of pcscd's log.
using LogSink = void (*)(LogLevel level, const char* line);
void set_log_sink(LogSink sink);

}  // namespace icrw::pcsc
