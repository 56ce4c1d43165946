// What a COM number resolves to: the device an open is for, named once.
//
// The reader connection resolves a port number to a Device once per open
// (core/port_map.h), claims the device's name for its session and then
// opens that very Device; nothing below looks the number up again, so a
// mapping changed by another thread meanwhile cannot make the open reach
// another device. A network line's URL is parsed when it is mapped, and
// its address travels with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace icrw {

enum class NetworkKind { rfc2217, tcp };

struct NetworkAddress {
    NetworkKind kind = NetworkKind::tcp;
    std::string host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
};

struct Device {
    int32_t port_number = 0;                // the COM number it was resolved from
    std::string name;                       // a path, or a network line's URL
    std::optional<NetworkAddress> network;  // set for a URL
};

}  // namespace icrw
