// How a failure of icrw travels, and the exit codes it ends in.
//
// A failure before a command has a result is thrown as a CommandFailure.
// Its Problem carries what the library and the system said: the message
// and error number, the reader's status byte, the operating system's
// error. This header is the light half of report.h: the pieces that
// neither print JSON nor parse a command line include it alone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace icrw::tool {

// Exit codes of the tool (docs/cli.md).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // the card or the reader refused
inline constexpr int kExitUsage = 2;       // a wrong argument, ours or the library's
inline constexpr int kExitLink = 3;        // the serial link failed; nothing was done
inline constexpr int kExitDoneLinkLost = 4;  // done, then the link failed (close, answer lost)
inline constexpr int kExitUnknown = 5;     // a value operation whose outcome is unknown
inline constexpr int kExitPartial = 6;     // a dump with blocks the card did not give

// What went wrong, as the library and the system describe it.
struct Problem {
    int exit_code = kExitFailure;
    std::string call;           // the library function that failed; empty for the tool's own
    int32_t error_number = 0;   // what getwyicerror returned; 0 for the tool's own
    std::string message;        // UTF-8
    std::string english;        // the library's explanation of the message; empty: none
    int32_t reader_status = -1; // the reader's status byte, -1 when none came
    int32_t os_error = 0;       // the system's error code of a port failure
    std::string os_text;        // its words ("permission denied")
    std::string device;         // the device that failed
    std::string hint;           // what to do about it, in the tool's words
};

class CommandFailure : public std::runtime_error {
public:
    explicit CommandFailure(Problem p) : std::runtime_error(p.message), problem(std::move(p)) {}
    Problem problem;
};

// A usage error found by the tool itself.
[[noreturn]] void usage_failure(const std::string& message);

// The message of a problem, with its error number and the English beside
// the library's message: "天线周围没有卡片。 (error 1: no card in the field)".
std::string problem_message(const Problem& p);

// The lines of a problem for standard error, each "icrw: ..." and ending
// in a newline; `prefix` goes before the first ("warning: ").
std::string problem_text(const Problem& p, const std::string& prefix = "");

}  // namespace icrw::tool
