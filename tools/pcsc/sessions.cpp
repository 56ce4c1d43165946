// The library's sessions (icrw_ext.h), as the driver uses them.
#include "sessions.h"

#include "icrw/icrw_ext.h"

namespace icrw::pcsc::sessions {

int32_t create() { return icrw_session_new(); }
bool use(int32_t session) { return icrw_session_use(session) == 0; }
void release(int32_t session) { icrw_session_free(session); }

}  // namespace icrw::pcsc::sessions
