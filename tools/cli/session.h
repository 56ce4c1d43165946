// The reader connection of one icrw run, and how library failures surface.
//
// A run opens the reader (mapping a POSIX device to the COM number first,
// starting the trace when asked), runs one command and closes the reader on
// every path. A library call that fails is turned at once into a
// CommandFailure carrying the library's message and error number: the
// message belongs to the last call, so it must be fetched before the close.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace icrw::tool {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the card or the reader refused
inline constexpr int kExitUsage = 2;     // a wrong argument, ours or the library's
inline constexpr int kExitLink = 3;      // the serial link failed (result -1)

struct LinkOptions {
    int32_t port = 1;
    std::string device;     // POSIX device mapped to `port`; empty: /dev/ttyS<port-1>
    int32_t baud = 0;       // the speed the reader is tried at first; 0: the library's default
    std::string trace;      // trace file; empty: no trace
};

class CommandFailure : public std::runtime_error {
public:
    CommandFailure(int exit_code, int32_t error_number, std::string message, std::string call)
        : std::runtime_error(message), exit_code(exit_code), error_number(error_number),
          message_utf8(std::move(message)), call(std::move(call)) {}
    int exit_code;
    int32_t error_number;     // what getwyicerror returned; 0 for the tool's own failures
    std::string message_utf8;
    std::string call;         // the library function that failed
};

// The library's message for the last outcome, converted from GBK to UTF-8,
// and its error number.
struct LibraryMessage {
    int32_t error_number;
    std::string text_utf8;
};
LibraryMessage library_message();

// Exit code for a library result: -1 is a link failure; a refused argument
// (error numbers 10003..10007) a usage error; any other failure 1.
int exit_code_for(int32_t result, int32_t error_number);

// Throws a CommandFailure for a non-zero result of `call`.
void check(int32_t result, const char* call);

// A usage error found by the tool itself.
[[noreturn]] void usage_failure(const std::string& message);

class ReaderSession {
public:
    explicit ReaderSession(const LinkOptions& options);
    ~ReaderSession();
    ReaderSession(const ReaderSession&) = delete;
    ReaderSession& operator=(const ReaderSession&) = delete;

    // Closes the reader and stops the trace, reporting a failed close.
    void close();

private:
    void end_trace();
    bool open_ = false;
    bool tracing_ = false;
};

}  // namespace icrw::tool
