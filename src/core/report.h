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

}  // namespace icrw
