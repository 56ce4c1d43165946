// Command-line parsing of icrw-sim: a table of options, each either a flag
// or taking one value ("--baud 9600" or "--baud=9600").
#include "sim/options.h"

#include <charconv>

#include "sim/listen_address.h"

namespace sim {

const char kUsage[] =
    "usage: icrw-sim [options]\n"
    "A virtual card reader with a virtual card. Without --device it opens a\n"
    "pseudo-terminal and prints its path on the first line of standard output.\n"
    "It runs until standard input ends or it gets SIGTERM or SIGINT.\n"
    "\n"
    "  --device PATH     serve this serial device instead of a pseudo-terminal\n"
    "  --listen HOST:PORT  serve the reader on a TCP socket instead (one client at a\n"
    "                    time; [IPv6] in brackets, port 0 for any free one) and print\n"
    "                    its URL, tcp://HOST:PORT, on the first line\n"
    "  --baud N          the reader's line speed: 9600, 19200, 38400 or 115200 (115200)\n"
    "  --card FILE       load the card image from FILE and save every change to it\n"
    "                    (created with the default card if missing; text, or the raw\n"
    "                    1024 bytes for a file of that size or named .bin/.mfd/.dump);\n"
    "                    given more than once, a wallet: the first is in the field\n"
    "  --no-card         no card in the field: card commands answer status 00\n"
    "  --no-sam          no SAM in the reader: the SAM commands answer status 80\n"
    "  --remove-after N  the card leaves the field after N answered requests\n"
    "  --lenient         do not enforce the access conditions of the trailers\n"
    "  --brick           a malformed trailer write locks its sector instead of being refused\n"
    "  --clock-fail      the clock-set request answers status 89\n"
    "  --latency MS      processing time per command (3 when paced, else 0)\n"
    "  --pace on|off     send the answers at the line's speed, 10 bits a byte (on)\n"
    "  --log FILE        write every frame in and out to FILE, one decoded line each\n"
    "faults (requests are counted from the first; see --fault-after):\n"
    "  --fault-after N   serve the first N requests without faults\n"
    "  --ignore N        the first N requests get no answer\n"
    "  --e0 N            the first N answers are E0 (send the request again)\n"
    "  --bad-bcc N       the first N answers have a wrong BCC\n"
    "  --noise N         N bytes of noise before every answer (at most 4096)\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "Control lines on standard input: remove, present [IMAGE], swap IMAGE,\n"
    "fault OPTION..., status (docs/simulator.md).\n";

namespace {

// This limit and the two below are also spelled out in the value_rule texts of kOptions, which the
// user reads when a value is refused; change both together.
constexpr uint32_t kMaxNoise = 4096;
constexpr uint32_t kMaxLatencyMs = 10000;
constexpr int32_t kSpeeds[] = {9600, 19200, 38400, 115200};

// Takes plain decimal digits that fill the whole text. from_chars reads no leading space, plus
// sign or, for an unsigned type, minus sign, and reports a number above 4294967295 as out of
// range. "12x" fails because end stops at the x, though value already holds 12, so callers must
// look at the result first.
bool parse_count(const std::string& text, uint32_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

using Setter = bool (*)(Options&, const std::string&);

// A setter returns false to refuse its value. value_rule has to read well in two messages, "--baud
// needs ..." and "--baud must be ..., not '7'". Flags leave it empty, as their setters never
// refuse.
struct OptionRow {
    const char* name;
    bool takes_value;
    Setter set;
    const char* value_rule;  // said when the value is refused
    bool fault = false;      // also a word of the control line "fault"
};

// The member and its limit are template arguments, not parameters, so that each instance is a
// plain function that fits Setter.
template <uint32_t Faults::*Field, uint32_t Limit = UINT32_MAX>
bool set_fault(Options& o, const std::string& v) {
    uint32_t n = 0;
    if (!parse_count(v, n) || n > Limit) return false;
    o.faults.*Field = n;
    return true;
}

const OptionRow kOptions[] = {
    {"--device", true, [](Options& o, const std::string& v) { o.device = v; return !v.empty(); }, "a path"},
    {"--listen", true,
     [](Options& o, const std::string& v) {
         std::string why;
         o.listen = v;
         return listen_address_parse(v, why).has_value();
     },
     "HOST:PORT (an IPv4 address, a name or [IPv6]; port 0 for any free one)"},
    {"--baud", true,
     [](Options& o, const std::string& v) {
         uint32_t n = 0;
         if (!parse_count(v, n)) return false;
         for (const int32_t s : kSpeeds)
             if (static_cast<uint32_t>(s) == n) {
                 o.baud = s;
                 return true;
             }
         return false;
     },
     "9600, 19200, 38400 or 115200"},
    {"--card", true,
     [](Options& o, const std::string& v) {
         o.card_files.push_back(v);
         return !v.empty();
     },
     "a file name"},
    {"--no-card", false, [](Options& o, const std::string&) { return o.no_card = true; }, ""},
    {"--no-sam", false, [](Options& o, const std::string&) { return o.no_sam = true; }, ""},
    {"--remove-after", true,
     [](Options& o, const std::string& v) { return parse_count(v, o.remove_after) && o.remove_after > 0; },
     "a count of at least 1"},
    {"--lenient", false, [](Options& o, const std::string&) { return o.lenient = true; }, ""},
    {"--brick", false, [](Options& o, const std::string&) { return o.brick = true; }, ""},
    {"--clock-fail", false, [](Options& o, const std::string&) { return o.clock_fail = true; }, ""},
    {"--latency", true,
     [](Options& o, const std::string& v) {
         uint32_t ms = 0;
         if (!parse_count(v, ms) || ms > kMaxLatencyMs) return false;
         o.latency_ms = ms;
         return true;
     },
     "milliseconds, at most 10000"},
    {"--pace", true,
     [](Options& o, const std::string& v) {
         o.pace = v == "on";
         return v == "on" || v == "off";
     },
     "on or off"},
    {"--log", true, [](Options& o, const std::string& v) { o.log_file = v; return !v.empty(); }, "a file name"},
    {"--fault-after", true, set_fault<&Faults::after>, "a count", true},
    {"--ignore", true, set_fault<&Faults::ignore>, "a count", true},
    {"--e0", true, set_fault<&Faults::e0>, "a count", true},
    {"--bad-bcc", true, set_fault<&Faults::bad_bcc>, "a count", true},
    {"--noise", true, set_fault<&Faults::noise, kMaxNoise>, "a count of at most 4096", true},
    {"--help", false, [](Options& o, const std::string&) { return o.help = true; }, ""},
    {"--version", false, [](Options& o, const std::string&) { return o.version = true; }, ""},
};

// The rows a parse may use: all of them, or the fault options alone.
std::optional<Options> parse_rows(const std::vector<std::string>& args, bool faults_only, std::string& error) {
    // Filled in step by step and returned only if every argument passes. When an option is
    // repeated the last value wins, except for --card, which adds to the list.
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        // The dashes go on before the split at '=', so "noise=3" becomes "--noise=3" and is then
        // handled like a command-line option.
        if (faults_only && name.rfind("--", 0) != 0) name = "--" + name;
        std::optional<std::string> value;
        // Only the first '=' splits, so "--log=a=b" names the file "a=b". "--log=" gives an empty
        // value that is present, so the setter refuses it and the next argument is not taken
        // instead.
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionRow* row = nullptr;
        // In a faults-only parse the other rows are passed over, so "baud 9600" ends as an unknown
        // option.
        for (const OptionRow& r : kOptions)
            if (name == r.name && (r.fault || !faults_only)) row = &r;
        if (row == nullptr) {
            error = "unknown option '" + args[i] + "'";
            return std::nullopt;
        }
        if (row->takes_value && !value) {
            if (i + 1 == args.size()) {
                error = name + " needs " + row->value_rule;
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like: "--log --help" logs to a file
            // called "--help". Advancing i keeps it from being parsed again as an option.
            value = args[++i];
        }
        if (!row->takes_value && value) {
            error = name + " takes no value";
            return std::nullopt;
        }
        if (!row->set(options, value.value_or(""))) {
            error = name + " must be " + row->value_rule + ", not '" + value.value_or("") + "'";
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

std::optional<Options> options_parse(const std::vector<std::string>& args, std::string& error) {
    std::optional<Options> options = parse_rows(args, false, error);
    if (options && !options->device.empty() && !options->listen.empty()) {
        error = "--device and --listen name two lines: give one";
        return std::nullopt;
    }
    return options;
}

// Each call starts from fresh Options, so a fault not named here gets its default value, not one
// from an earlier call.
std::optional<Faults> faults_parse(const std::vector<std::string>& words, std::string& error) {
    const std::optional<Options> parsed = parse_rows(words, true, error);
    if (!parsed) return std::nullopt;
    return parsed->faults;
}

}  // namespace sim
