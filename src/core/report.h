// Status reporting: every outcome of every export ends here.
#pragma once

#include <cstdint>

namespace icrw {

// Records `code` as the last status, clears the exchange's retry counters
// and classifies the code's error number: 0 success, -1 link failure
// (error numbers 10019..10024), 1 any other failure.
int32_t report_status(int32_t code);

// Re-reports the last status after a failed inner step: same result, and
// the inner step's code stays the last status.
int32_t rereport_status();

// What the error query answers for the calling thread's last status: the
// error number and the message text (GBK; a port message holds "%d" where
// the query prints the port number), or a null text when the query has no
// message for it (it then leaves the caller's buffer as passed).
struct QueryAnswer {
    int32_t error_number;
    const char* text;
    bool names_port;
};
QueryAnswer query_answer();

}  // namespace icrw
