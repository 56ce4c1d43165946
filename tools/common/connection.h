// The reader connection of icrw, and how library failures surface.
//
// A Connection opens the reader when the first command needs it (mapping
// a device path to the COM number first, starting the trace when asked),
// opens the card when the first card command needs it, and keeps both
// open until it is closed: one command in a plain run, every command of a
// shell session. A library call that fails becomes at once a
// CommandFailure carrying the library's message and error number, the
// reader's status byte and the system's error: they describe the last
// call, so they are fetched before anything else is called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/failure.h"
#include "icrw/icrw_ext.h"

namespace icrw::tool {

struct LinkOptions {
    int32_t port = 1;
    std::string device;     // device mapped to `port`; empty: the platform's own name for it
    int32_t baud = 0;       // the speed the reader is tried at first; 0: the library's default
    std::string trace;      // trace file; empty: no trace
    bool progress = false;  // a progress line on a terminal while the reader opens
};

// Exit code for a library result: -1 is a link failure; a refused argument
// (ICRW_E_ARGUMENT1..ICRW_E_ARGUMENT5) a usage error; any other failure 1.
int exit_code_for(int32_t result, int32_t error_number);

// The problem of a failed library call, as the library and the system
// describe it. Must be called right after the call.
Problem library_problem(int32_t result, const char* call);

// Throws a CommandFailure for a non-zero result of `call`.
void check(int32_t result, const char* call);

// The error number of a refused authentication, in every message group.
inline constexpr int32_t kAuthFailedError = ICRW_E_AUTHENTICATION;

class Connection {
public:
    explicit Connection(LinkOptions options) : options_(std::move(options)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const LinkOptions& options() const { return options_; }

    // Opens the reader unless it is open.
    void open_reader();
    // The serial number of the card, opening it unless it is open.
    std::string card();
    // Opens the card anew (after it was removed or swapped).
    std::string reopen_card();
    // Polls for a card until one answers or `seconds` pass (nullopt then),
    // calling `tick` between polls.
    std::optional<std::string> wait_for_card(int32_t seconds, const std::function<void()>& tick);

    // Closes the reader and ends the trace; the failure of the close, if
    // any, is returned rather than thrown: the work before it is done.
    std::optional<Problem> close();
    // After a link failure: close whatever is left, open reader and card
    // again. Throws when that fails.
    std::string reconnect();

private:
    void start_trace();
    void end_trace();
    LinkOptions options_;
    bool reader_open_ = false;
    bool tracing_ = false;
    std::string serial_;
    bool card_open_ = false;
};

}  // namespace icrw::tool
