// The address icrw-sim --listen serves on: "HOST:PORT", HOST an IPv4
// address, a name or an IPv6 address in brackets ("[::1]:4001"), PORT
// 0..65535 (0: any free port, which the simulator then names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct ListenAddress {
    std::string host;  // without brackets
    uint16_t port = 0;
    bool ipv6 = false;  // given in brackets
};

// nullopt with the reason in error for a text that is not HOST:PORT.
std::optional<ListenAddress> listen_address_parse(const std::string& text, std::string& error);

// "tcp://HOST:PORT" as the library takes it, the brackets kept for IPv6.
std::string listen_url(const ListenAddress& address, uint16_t port);

}  // namespace sim
