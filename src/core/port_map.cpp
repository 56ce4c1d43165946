// The per-session COM maps behind icrw_map_port and resolve_port.
#include "core/port_map.h"

#include <map>
#include <utility>

#include "core/port_config.h"
#include "core/thread_record.h"
#include "icrw/icrw_ext.h"
#include "platform/network_port.h"
#include "platform/serial_port.h"
#include "platform/threads.h"

namespace icrw {

namespace {

// Keyed by session and COM number; no entry means the default session's
// entry, then the platform's own name. The Device's port_number is that
// of the key.
using PortMap = std::map<std::pair<int32_t, int32_t>, Device>;
PortMap& port_map() {
    static PortMap map;
    return map;
}

const Device* entry_of(const PortMap& map, int32_t session, int32_t port_number) {
    const auto found = map.find({session, port_number});
    return found != map.end() ? &found->second : nullptr;
}

bool is_port_number(int32_t port_number) {
    return port_number >= kFirstPortNumber && port_number <= kLastPortNumber;
}

// The calling session's entry for the number, else the default session's;
// null for neither. With the port map's guard held.
const Device* mapping_of(int32_t port_number) {
    const PortMap& map = port_map();
    const Device* entry = entry_of(map, thread_record().session, port_number);
    return entry != nullptr ? entry : entry_of(map, 0, port_number);
}

}  // namespace

Device resolve_port(int32_t port_number) {
    {
        const Guarded guard(Guard::port_map);
        if (const Device* mapped = mapping_of(port_number)) return *mapped;
    }
    if (auto configured = configured_port(port_number)) return std::move(*configured);
    return Device{.port_number = port_number, .name = serial_platform_device(port_number), .network = {}};
}

std::string mapped_device(int32_t port_number) {
    {
        const Guarded guard(Guard::port_map);
        if (const Device* mapped = mapping_of(port_number)) return mapped->name;
    }
    const auto configured = configured_port(port_number);
    return configured ? configured->name : std::string();
}

void forget_port_map(int32_t session) {
    const Guarded guard(Guard::port_map);
    PortMap& map = port_map();
    map.erase(map.lower_bound({session, 0}), map.upper_bound({session, kLastPortNumber}));
}

}  // namespace icrw

// An empty text removes the session's mapping, so the number falls back.
extern "C" int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device) {
    if (!icrw::is_port_number(port_number) || device == nullptr) return 1;
    icrw::Device entry{.port_number = port_number, .name = device, .network = {}};
    if (icrw::is_network_device(entry.name)) {
        entry.network = icrw::parse_network_address(entry.name);
        // A malformed URL is looked at again only to say what is wrong
        // with it (the thread's OS error).
        if (!entry.network) {
            icrw::check_network_url(entry.name);
            return 1;
        }
    }
    const icrw::Guarded guard(icrw::Guard::port_map);
    icrw::PortMap& map = icrw::port_map();
    const std::pair<int32_t, int32_t> key{icrw::thread_record().session, port_number};
    if (entry.name.empty()) map.erase(key);
    else map[key] = std::move(entry);
    return 0;
}
