// The caller's mapping of COM numbers to devices (icrw_map_port), and the
// one look-up that turns a port number into the Device an open is for.
//
// Each session has a map of its own, so that two threads on two sessions
// that map the same number at the same moment never open each other's
// device; a number the session has not mapped takes the default session's
// mapping, so that a mapping made once at start serves every session; a
// number mapped nowhere names the platform's own device. A mapping to a
// network URL is parsed when it is made (a malformed one is refused as a
// bad argument), and its address is kept with it. The maps have a guard of
// their own: an open on one session reads them while a thread of another
// maps.
#pragma once

#include <cstdint>
#include <string>

#include "icrw/icrw_ext.h"
#include "platform/device.h"

namespace icrw {

// COM port numbers the library accepts.
inline constexpr int32_t kFirstPortNumber = 1;
inline constexpr int32_t kLastPortNumber = ICRW_PORT_MAX;

// The device COM port_number names for the calling thread's session: its
// own mapping, else the default session's, else the machine's configured
// one (core/port_config.h), else the platform's name.
Device resolve_port(int32_t port_number);

// What icrw_map_port mapped COM port_number to for the calling thread's
// session (else for the default session, else what the configuration
// names); empty when nothing.
std::string mapped_device(int32_t port_number);

// Drops the mappings of a session that has been freed.
void forget_port_map(int32_t session);

}  // namespace icrw
