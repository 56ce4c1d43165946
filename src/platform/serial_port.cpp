// Dispatch of serial_open to a test's factory, a network line or the
// platform. The device comes resolved (core/port_map.h): nothing here looks
// a COM number up or parses a URL again.
#include "platform/serial_port.h"

#include <utility>

#include "platform/network_port.h"

namespace icrw {

namespace {
SerialFactory& factory() {
    static SerialFactory f;
    return f;
}
}  // namespace

std::unique_ptr<SerialPort> serial_open(const Device& device) {
    if (const SerialFactory& f = factory()) return f(device);
    if (device.network) return network_open(*device.network, device.name);
    return serial_platform_open(device.name);
}

void serial_set_factory(SerialFactory f) { factory() = std::move(f); }

}  // namespace icrw
