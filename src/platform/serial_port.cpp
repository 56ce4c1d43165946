// Dispatch of serial_open to the platform or to a test's factory.
#include "platform/serial_port.h"

#include <utility>

namespace icrw {

namespace {
SerialFactory& factory() {
    static SerialFactory f;
    return f;
}
}  // namespace

std::unique_ptr<SerialPort> serial_open(int32_t port_number) {
    if (const SerialFactory& f = factory()) return f(port_number);
    return serial_platform_open(port_number);
}

void serial_set_factory(SerialFactory f) { factory() = std::move(f); }

}  // namespace icrw
