// Sessions while the library keeps one connection: session 0 alone, so the
// driver serves one reader; a second reader's channel is refused.
#include "sessions.h"

#include <atomic>

namespace icrw::pcsc::sessions {

namespace {
std::atomic<bool> taken{false};
}

int32_t create() { return taken.exchange(true) ? -1 : 0; }
bool use(int32_t session) { return session == 0; }
void release(int32_t session) {
    if (session == 0) taken = false;
}

}  // namespace icrw::pcsc::sessions
