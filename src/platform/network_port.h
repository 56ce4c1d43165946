// The network lines: a COM port number mapped to a serial device server,
// "rfc2217://HOST:PORT" (telnet with COM-PORT-OPTION, which carries the line
// settings and purges) or "tcp://HOST:PORT" (the raw byte stream, the line
// settings being the server's). HOST is a name, an IPv4 address or an IPv6
// address in brackets.
//
// Portable: the sockets are socket.h's, the telnet codec rfc2217.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/serial_port.h"

namespace icrw {

// Whether a mapped device names a network line: it starts with a scheme
// ("letters://"). A device path never does.
bool is_network_device(std::string_view device);

// The address of a well-formed URL of a known scheme (the scheme's case
// does not matter); nullopt otherwise.
std::optional<NetworkAddress> parse_network_address(std::string_view device);

// Whether a URL is well formed; when it is not, records what is missing
// or wrong in it as the calling thread's OS error (EINVAL, WSAEINVAL on
// Windows, with the port's own text) and returns false.
bool check_network_url(std::string_view device);

// Connects to the server a URL names and opens the line: null after a
// failure, with the system's error recorded.
std::unique_ptr<SerialPort> network_open(const std::string& device);
// The same for a URL parsed already (`device` is its text, for the
// port's diagnosis).
std::unique_ptr<SerialPort> network_open(const NetworkAddress& address, const std::string& device);

// Whether the calling thread's last OS error says a server turned the
// connection away (refused, reset or ended it): what a device server does
// for a moment while it closes the device for the client before, and
// worth one more try at open.
bool network_turned_away();

}  // namespace icrw
