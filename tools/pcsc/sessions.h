// The library's sessions as the driver uses them: one per configured
// reader, made when its first slot is opened and released with its last.
//
// This is the one place that names the library's session functions, so
// that the driver reads the same whichever form they take.
#pragma once

#include <cstdint>

namespace icrw::pcsc::sessions {

// A new session, or -1 when the library can give no more.
int32_t create();
// Makes the session the calling thread's; false for an unknown session.
bool use(int32_t session);
void release(int32_t session);

}  // namespace icrw::pcsc::sessions
