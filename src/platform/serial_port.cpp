// Dispatch of serial_open to a test's factory, a network line or the
// platform, and the caller's mapping of COM numbers to devices
// (icrw_map_port), which both platforms consult before their own device
// names. A mapping to a network URL is checked when it is made, so that a
// malformed one is refused as a bad argument.
//
// Each session has a map of its own, so that two threads on two sessions
// that map the same number at the same moment never open each other's
// device; a number the session has not mapped takes the default session's
// mapping, so that a mapping made once at start serves every session. The
// maps have a guard of their own: an open on one session reads them while
// a thread of another maps.
#include "platform/serial_port.h"

#include <map>
#include <string>
#include <utility>

#include "icrw/icrw_ext.h"
#include "platform/network_port.h"
#include "platform/threads.h"

namespace icrw {

namespace {
SerialFactory& factory() {
    static SerialFactory f;
    return f;
}

// Keyed by session and COM number; no entry (or an empty path) means the
// default session's entry, then the platform's own name.
using PortMap = std::map<std::pair<int32_t, int32_t>, std::string>;
PortMap& port_map() {
    static PortMap map;
    return map;
}

const std::string* entry_of(const PortMap& map, int32_t session, int32_t port_number) {
    const auto found = map.find({session, port_number});
    return found != map.end() && !found->second.empty() ? &found->second : nullptr;
}

bool is_port_number(int32_t port_number) {
    return port_number >= kFirstPortNumber && port_number <= kLastPortNumber;
}
}  // namespace

std::unique_ptr<SerialPort> serial_open(int32_t port_number) {
    if (const SerialFactory& f = factory()) return f(port_number);
    const std::string mapped = serial_mapped_device(port_number);
    if (is_network_device(mapped)) return network_open(mapped);
    return serial_platform_open(port_number);
}

void serial_set_factory(SerialFactory f) { factory() = std::move(f); }

std::string serial_mapped_device(int32_t port_number) {
    if (!is_port_number(port_number)) return {};
    const Guarded guard(Guard::port_map);
    const PortMap& map = port_map();
    const std::string* entry = entry_of(map, thread_state().session, port_number);
    if (entry == nullptr) entry = entry_of(map, 0, port_number);
    return entry != nullptr ? *entry : std::string();
}

void serial_forget_port_map(int32_t session) {
    const Guarded guard(Guard::port_map);
    PortMap& map = port_map();
    map.erase(map.lower_bound({session, 0}), map.upper_bound({session, kLastPortNumber}));
}

}  // namespace icrw

extern "C" int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device) {
    if (!icrw::is_port_number(port_number) || device == nullptr) return 1;
    if (icrw::is_network_device(device) && !icrw::check_network_url(device)) return 1;
    std::string path = device;
    const icrw::Guarded guard(icrw::Guard::port_map);
    icrw::port_map()[{icrw::thread_state().session, port_number}] = std::move(path);
    return 0;
}
