// Dispatch of serial_open to a test's factory, a network line or the
// platform, and the caller's mapping of COM numbers to devices
// (icrw_map_port), which both platforms consult before their own device
// names. A mapping to a network URL is checked when it is made, so that a
// malformed one is refused as a bad argument.
#include "platform/serial_port.h"

#include <array>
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

// Indexed by COM number; an empty path means the platform's own name.
std::array<std::string, kLastPortNumber + 1>& port_map() {
    static std::array<std::string, kLastPortNumber + 1> map;
    return map;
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
    return port_map()[static_cast<std::size_t>(port_number)];
}

}  // namespace icrw

// Under the library lock: an open_reader of another thread reads the map.
extern "C" int32_t ICRW_CALL icrw_map_port(int32_t port_number, const char* device) {
    if (!icrw::is_port_number(port_number) || device == nullptr) return 1;
    if (icrw::is_network_device(device) && !icrw::parse_network_address(device)) return 1;
    icrw::library_lock();
    icrw::port_map()[static_cast<std::size_t>(port_number)] = device;
    icrw::library_unlock();
    return 0;
}
