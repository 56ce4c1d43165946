// The configured port map: COM numbers named by the machine's
// configuration, for applications that are never rebuilt.
//
// An application built against the 68 functions opens COM n and nothing
// else; the machine's owner may point that number at another device (a
// USB adapter, a device server's URL, a simulator) without touching the
// application. The map comes from two places, read once, at the first
// look-up after the library is loaded:
//   ICRW_PORTS   "1=tcp://10.0.0.5:4001;2=/dev/ttyUSB0" (the environment)
//   a file       ICRW_CONFIG, else /etc/icrw/ports.conf (POSIX) or
//                icrw.ini beside the DLL (Windows):
//                  [ports]
//                  1 = tcp://10.0.0.5:4001
//                  3 = COM7
// Where both name a number, the environment wins; a mapping made at run
// time with icrw_map_port wins over both. "COMn" as a device is the
// platform's own device of COM n ("\\.\COMn", "/dev/ttyS<n-1>"). An entry
// that cannot be used is refused alone, with its reason kept for
// icrw_port_config (icrw ports --config shows it); nothing here stops the
// library from loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"

namespace icrw {

struct ConfiguredPort {
    int32_t port_number = 0;
    std::string device;  // as written, "COMn" already turned into the platform's name
    std::string source;  // "ICRW_PORTS" or the file's path, with its line
};

struct PortConfig {
    std::vector<ConfiguredPort> ports;  // by port number, one each
    std::vector<std::string> notes;     // what was read from where, and what was refused and why
};

// The entries of ICRW_PORTS' text, into config (entries already there are
// kept: the environment is read first).
void port_config_parse_environment(std::string_view text, PortConfig& config);
// The entries of a file's text; `path` names it in the sources and notes.
void port_config_parse_file(std::string_view text, const std::string& path, PortConfig& config);

// The machine's configuration, read on first use.
const PortConfig& port_config();
// The configured device of COM port_number, if any.
std::optional<Device> configured_port(int32_t port_number);

// Reads the configuration again (tests change the environment and files).
void port_config_reload_for_tests();

}  // namespace icrw
