// The address of icrw-sim --listen (see listen_address.h).
#include "sim/listen_address.h"

#include <charconv>

namespace sim {

// Splits the listen text into host and port and turns such a pair back into a URL. Parsing finds
// the colon before the port, then checks port and host; a failure sets error and returns no
// address. For [::1]:4001 the bracket closes at index 4, so the host is ::1 and the port starts at
// index 6.
std::optional<ListenAddress> listen_address_parse(const std::string& text, std::string& error) {
    ListenAddress address;
    std::size_t colon = std::string::npos;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close == 1) {
            error = "an IPv6 address goes in brackets: [::1]:PORT";
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        address.ipv6 = true;
        // Anything but a colon after the bracket leaves colon unset, so [::1]4001 is reported as a
        // missing port.
        if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon != std::string::npos) address.host = text.substr(0, colon);
        // The split is at the last colon, so one left in the host means a bare IPv6 address, such
        // as ::1:4001.
        if (address.host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets: [" + address.host + "]:PORT";
            return std::nullopt;
        }
    }
    if (colon == std::string::npos || colon + 1 == text.size()) {
        error = "the port is missing: HOST:PORT (0 for any free port)";
        return std::nullopt;
    }
    if (address.host.empty()) {
        error = "the host is missing: HOST:PORT (127.0.0.1 for this machine only)";
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters as in 80x, and ec catches an empty match or
    // overflow; 70000 parses but fails the range check.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        error = "the port must be a number from 0 to 65535, not '" + port + "'";
        return std::nullopt;
    }
    address.port = static_cast<uint16_t>(value);
    return address;
}

// The port is passed separately so that the bound one can stand in for a requested 0.
std::string listen_url(const ListenAddress& address, uint16_t port) {
    const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
    return "tcp://" + host + ":" + std::to_string(port);
}

}  // namespace sim
