// The reader commands: info, beep, time, and finding the reader with ports
// and probe.
#include <array>
#include <cstdio>

#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "icrw/icrw.h"
#include "icrw/icrw_ext.h"
#include "common/platform.h"
#include "common/progress.h"

namespace icrw::tool {

namespace {

constexpr std::size_t kReaderInfoSize = ICRW_SIZE_GETREADERINFO_OUT - 1;  // and a zero byte
constexpr std::size_t kTimeTextSize = ICRW_SIZE_GET_TIME_OUT;
constexpr int32_t kMinBeep = ICRW_BEEP_DURATION_MIN;
constexpr int32_t kMaxBeep = ICRW_BEEP_DURATION_MAX;
constexpr int32_t kMaxBeepCount = ICRW_BEEP_COUNT_MAX;

std::string reader_info_hex() {
    // The array has one zeroed byte beyond the six reported; hex_of is given six, so the spare one
    // is not shown.
    std::array<unsigned char, kReaderInfoSize + 1> info{};
    check(getreaderinfo(info.data()), "getreaderinfo");
    return hex_of(info.data(), kReaderInfoSize);
}

Report run_info(Connection& c) {
    c.open_reader();
    const std::string hex = reader_info_hex();
    Report r;
    r.json["info"] = hex;
    r.text = "reader information: " + grouped(hex, 2) + "\n";
    return r;
}

struct BeepArgs {
    int32_t count = 1;
    int32_t duration = kMinBeep;
};

Report run_beep(Connection& c, const BeepArgs& a) {
    c.open_reader();
    check(beep_command(a.count, a.duration), "beep_command");
    Report r;
    r.json["count"] = a.count;
    r.json["duration"] = a.duration;
    r.text = "beep: " + std::to_string(a.count) + " x " + std::to_string(a.duration) + "\n";
    return r;
}

Report run_time(Connection&) {
    // Zeroed at the start, because both uses below read it as a C string up to the first zero
    // byte.
    std::array<char, kTimeTextSize> text{};
    check(get_time(text.data()), "get_time");
    Report r;
    r.json["time"] = text.data();
    r.text = std::string(text.data()) + "\n";
    return r;
}

struct PortsArgs {
    bool config = false;
};

// What the machine's configuration maps, as the library read it: one note
// a line, each entry used and each one refused with its reason.
Report run_ports_config() {
    const int32_t length = icrw_port_config(nullptr, 0);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    icrw_port_config(text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    Report r;
    Json notes = Json::array();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        notes.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    r.json["config"] = notes;
    r.text = text.empty() ? "no port is configured (ICRW_PORTS, ICRW_CONFIG, the configuration file)\n" : text;
    return r;
}

Report run_ports(Connection&, const PortsArgs& a) {
    if (a.config) return run_ports_config();
    Report r;
    Json list = Json::array();
    for (const SerialDevice& d : serial_devices()) {
        list.push_back({{"name", d.name}, {"detail", d.detail}});
        r.text += d.name + (d.detail.empty() ? "" : "  " + d.detail) + "\n";
    }
    if (list.empty()) r.text = "no serial devices found\n";
    r.json["ports"] = list;
    return r;
}

struct ProbeArgs {
    std::vector<std::string> devices;
};

// Tries one device: opens the reader on it (the library tries every speed,
// --baud first), reads its speed and information and closes it again.
Json probe_one(const std::string& name, const LinkOptions& link) {
    const DeviceChoice choice = device_choice(name);
    // A port number in the name wins; otherwise the port of the link options is borrowed, and a
    // path is mapped onto it below.
    const int32_t port = choice.port != 0 ? choice.port : link.port;
    Json row = {{"device", name}};
    // A failed mapping returns before the trace or the reader is opened, so nothing has to be
    // undone. The row then lacks speed and info, which probe_line reads only for a device that
    // answered.
    if (!choice.path.empty() && icrw_map_port(port, choice.path.c_str()) != 0) {
        row["answered"] = false;
        row["message"] = "cannot use it as port " + std::to_string(port);
        return row;
    }
    // With no port open, changebaudrate only sets the speed open_reader
    // tries first; its link failure is expected, and stays out of the trace.
    if (link.baud != 0) changebaudrate(link.baud);
    // True only if this call started the trace, which decides whether it is ended below.
    const bool tracing = !link.trace.empty() && enterdebug(link.trace.c_str(), 1) == 0;
    std::array<char, kTimeTextSize> clock{};
    get_time(clock.data());
    const int32_t result = open_reader(port, clock.data());
    // Filled exactly when result is not 0, the same condition under which it is dereferenced
    // further down.
    std::optional<Problem> problem;
    std::string info;
    int32_t speed = 0;
    if (result == 0) {
        speed = icrw_line_speed();
        std::array<unsigned char, kReaderInfoSize + 1> bytes{};
        // A failure here leaves info empty: the device still counts as answered, and probe_line
        // drops the parenthesis.
        if (getreaderinfo(bytes.data()) == 0) info = hex_of(bytes.data(), kReaderInfoSize);
        close_reader();
    } else {
        problem = library_problem(result, "open_reader");
        if (result > 0) close_reader();
    }
    if (tracing) enterdebug("", 0);
    row["answered"] = result == 0;
    if (result == 0) {
        // A line whose far end sets the speed (raw TCP) has none the
        // library knows: null, not a number.
        row["speed"] = speed > 0 ? Json(speed) : Json();
        row["info"] = info;
    } else {
        row.update(problem_json(*problem));
    }
    if (!choice.path.empty()) icrw_map_port(port, "");
    return row;
}

// Why a device gave no reader: the system's error of a port that did not
// open, else the English of the library's failure (a silent device's "no
// answer from the reader in time") before its own words and number.
std::string no_reader_reason(const Json& row) {
    if (row.contains("os_error")) return row["os_error"]["text"].get<std::string>();
    const std::string message = row.value("message", std::string());
    if (!row.contains("error")) return message;
    const std::string english = row.value("explanation", std::string());
    return (english.empty() ? "" : english + ": ") + message + ", error " + std::to_string(row["error"].get<int32_t>());
}

std::string probe_line(const Json& row) {
    std::string line = row["device"].get<std::string>() + ": ";
    if (row["answered"].get<bool>()) {
        line += row["speed"].is_null() ? std::string("a reader answered at the device server's speed")
                                       : "a reader answered at " + std::to_string(row["speed"].get<int32_t>()) + " bps";
        if (!row["info"].get<std::string>().empty())
            line += " (information " + grouped(row["info"].get<std::string>(), 2) + ")";
        return line + "\n";
    }
    return line + "no reader (" + no_reader_reason(row) + ")\n";
}

Report run_probe(Connection& c, const ProbeArgs& a, bool progress_wanted) {
    // The probe opens each device itself: nothing else may hold the reader.
    (void)c.close();
    // The devices named, else the one --device or ICRW_DEVICE chose, else
    // every serial device of the machine.
    std::vector<std::string> names = a.devices;
    if (names.empty() && !c.options().device.empty()) names.push_back(c.options().device);
    if (names.empty())
        for (const SerialDevice& d : serial_devices()) names.push_back(d.name);
    if (names.empty()) usage_failure("no serial devices found to probe; name one: icrw probe DEVICE");
    Progress progress(progress_wanted);
    Report r;
    Json rows = Json::array();
    bool any = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        progress.update("probing " + names[i] + " (" + std::to_string(i + 1) + " of " +
                        std::to_string(names.size()) + ")");
        Json row = probe_one(names[i], c.options());
        any = any || row["answered"].get<bool>();
        r.text += probe_line(row);
        rows.push_back(row);
    }
    r.json["devices"] = rows;
    // One answer among several devices is enough for success; the link exit code is set only when
    // no row answered.
    if (!any) r.exit_code = kExitLink;
    return r;
}

}  // namespace

void register_reader_commands(Registry& r) {
    r.on(r.add("info", "show the reader information"), "info", run_info);

    auto beep = std::make_shared<BeepArgs>();
    Command& b = r.add("beep", "sound the buzzer");
    b.option("COUNT", beep->count, "number of beeps, 0 to 10 (default 1)").check(whole_number(0, kMaxBeepCount));
    b.option("MS", beep->duration, "length of each beep, 500 to 6000 (default 500)")
        .check(whole_number(kMinBeep, kMaxBeep));
    r.on(b, "beep", [beep](Connection& c) { return run_beep(c, *beep); });

    r.on(r.add("time", "print the current time text"), "time", run_time);
    auto ports = std::make_shared<PortsArgs>();
    Command& pc = r.add("ports", "list the serial devices of this machine");
    pc.flag("--config", ports->config,
            "show the COM numbers the machine's configuration maps (ICRW_PORTS, the configuration file) and every "
            "entry refused, with why");
    r.on(pc, "ports", [ports](Connection& c) { return run_ports(c, *ports); });

    auto probe = std::make_shared<ProbeArgs>();
    Command& p = r.add("probe", "find the reader: try each serial device (or those named) at every speed");
    p.option("DEVICE", probe->devices, "a device path, or a COM port number (default: --device or ICRW_DEVICE, else every device of icrw ports)");
    r.on(p, "probe", [probe, o = &r.options](Connection& c) { return run_probe(c, *probe, !o->json); });
}

}  // namespace icrw::tool
