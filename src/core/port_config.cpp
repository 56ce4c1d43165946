// The configured port map (see port_config.h): parsed here, read through
// the platform's configuration sources once.
#include "core/port_config.h"

#include <algorithm>
#include <charconv>

#include "core/port_map.h"
#include "icrw/icrw_ext.h"
#include "platform/config_source.h"
#include "platform/network_port.h"
#include "platform/serial_port.h"
#include "platform/threads.h"

namespace icrw {

namespace {

constexpr std::string_view kEnvironmentName = "ICRW_PORTS";
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

std::optional<int32_t> port_number_of(std::string_view text) {
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (n < kFirstPortNumber || n > kLastPortNumber) return std::nullopt;
    return n;
}

// "COMn" stands for the platform's own device of COM n, so that one file
// reads alike on every machine ("COM7" on Windows is "\\.\COM7", which
// COM10 and above need).
std::string device_of(std::string_view text) {
    if (text.size() > 3 && equal_ignoring_case(text.substr(0, 3), "COM"))
        if (const auto n = port_number_of(text.substr(3))) return serial_platform_device(*n);
    return std::string(text);
}

// One "N = DEVICE" (or "N=DEVICE") entry: added, or refused with a note.
void add_entry(std::string_view entry, const std::string& source, PortConfig& config) {
    const std::size_t equals = entry.find('=');
    const std::string shown(trimmed(entry));
    if (equals == std::string_view::npos) {
        config.notes.push_back(source + ": refused '" + shown + "': not NUMBER = DEVICE");
        return;
    }
    const auto number = port_number_of(trimmed(entry.substr(0, equals)));
    const std::string_view device = trimmed(entry.substr(equals + 1));
    const char* why = !number                                                    ? "the COM number must be 1 to 256"
                      : device.empty()                                           ? "no device after '='"
                      : is_network_device(device) && !parse_network_address(device)
                          ? "not a device URL the library opens (rfc2217://HOST:PORT or tcp://HOST:PORT)"
                          : nullptr;
    if (why == nullptr) {
        for (const ConfiguredPort& p : config.ports)
            if (p.port_number == *number) {
                config.notes.push_back(source + ": '" + shown + "' not used: COM " + std::to_string(*number) +
                                       " is named by " + p.source + " already, which wins");
                return;
            }
    }
    if (why != nullptr) {
        config.notes.push_back(source + ": refused '" + shown + "': " + why);
        return;
    }
    config.ports.push_back({*number, device_of(device), source});
    config.notes.push_back(source + ": COM " + std::to_string(*number) + " = " + config.ports.back().device);
}

PortConfig& loaded() {
    static PortConfig config;
    return config;
}

bool& is_loaded() {
    static bool flag = false;
    return flag;
}

void load(PortConfig& config) {
    config = {};
    if (const auto text = platform_environment(kEnvironmentName.data()))
        port_config_parse_environment(*text, config);
    const auto named = platform_environment("ICRW_CONFIG");
    const std::string path = named ? *named : platform_config_path();
    if (path.empty()) return;
    std::string why;
    const auto text = platform_read_config(path, why);
    if (text) {
        port_config_parse_file(*text, path, config);
        return;
    }
    if (!why.empty()) config.notes.push_back(path + ": not read: " + why);
    else if (named) config.notes.push_back(path + ": not read: no such file (named by ICRW_CONFIG)");
}

}  // namespace

void port_config_parse_environment(std::string_view text, PortConfig& config) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(';', at), text.size());
        if (!trimmed(text.substr(at, end - at)).empty())
            add_entry(text.substr(at, end - at), std::string(kEnvironmentName), config);
        at = end + 1;
    }
}

void port_config_parse_file(std::string_view text, const std::string& path, PortConfig& config) {
    std::string section;
    std::size_t at = 0;
    for (int line_number = 1; at < text.size(); ++line_number) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = trimmed(text.substr(at, end - at));
        at = end + 1;
        const std::string where = path + " line " + std::to_string(line_number);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            section = close == std::string_view::npos ? std::string() : std::string(trimmed(line.substr(1, close - 1)));
            if (!equal_ignoring_case(section, "ports"))
                config.notes.push_back(where + ": section '" + std::string(line) + "' is not [ports]: its lines are ignored");
            continue;
        }
        if (equal_ignoring_case(section, "ports")) add_entry(line, where, config);
        else if (section.empty()) config.notes.push_back(where + ": refused '" + std::string(line) + "': outside [ports]");
    }
}

// Loaded under the port map's guard, which no caller holds here; once
// loaded it does not change (but for the tests' reload).
const PortConfig& port_config() {
    const Guarded guard(Guard::port_map);
    if (!is_loaded()) {
        load(loaded());
        is_loaded() = true;
    }
    return loaded();
}

std::optional<Device> configured_port(int32_t port_number) {
    for (const ConfiguredPort& p : port_config().ports) {
        if (p.port_number != port_number) continue;
        Device device{.port_number = port_number, .name = p.device, .network = {}};
        if (is_network_device(device.name)) device.network = parse_network_address(device.name);
        return device;
    }
    return std::nullopt;
}

void port_config_reload_for_tests() {
    const Guarded guard(Guard::port_map);
    load(loaded());
    is_loaded() = true;
}

}  // namespace icrw

// The notes, one a line; the whole report's length, whatever out could take.
extern "C" int32_t ICRW_CALL icrw_port_config(char* out, int32_t size) {
    std::string report;
    for (const std::string& note : icrw::port_config().notes) report += note + "\n";
    if (out != nullptr && size > 0) {
        const std::size_t n = std::min(report.size(), static_cast<std::size_t>(size) - 1);
        report.copy(out, n);
        out[n] = '\0';
    }
    return static_cast<int32_t>(report.size());
}
