// Command-line parsing of icrw-sim: a table of options, each either a flag
// or taking one value ("--baud 9600" or "--baud=9600").
#include "sim/options.h"

#include <charconv>

namespace sim {

const char kUsage[] =
    "usage: icrw-sim [options]\n"
    "A virtual card reader with a virtual card. Without --device it opens a\n"
    "pseudo-terminal and prints its path on the first line of standard output.\n"
    "It runs until standard input ends or it gets SIGTERM or SIGINT.\n"
    "\n"
    "  --device PATH     serve this serial device instead of a pseudo-terminal\n"
    "  --baud N          the reader's line speed: 9600, 19200, 38400 or 115200 (115200)\n"
    "  --card FILE       load the card image from FILE and save every change to it\n"
    "                    (FILE is created with the default card if missing)\n"
    "  --no-card         no card in the field: card commands answer status 00\n"
    "  --clock-fail      the clock-set request answers status 89\n"
    "  --log FILE        write every frame in and out to FILE, one decoded line each\n"
    "faults (requests are counted from the first; see --fault-after):\n"
    "  --fault-after N   serve the first N requests without faults\n"
    "  --ignore N        the first N requests get no answer\n"
    "  --e0 N            the first N answers are E0 (send the request again)\n"
    "  --bad-bcc N       the first N answers have a wrong BCC\n"
    "  --noise N         N bytes of noise before every answer (at most 4096)\n"
    "  --help            show this text\n";

namespace {

constexpr uint32_t kMaxNoise = 4096;
constexpr int32_t kSpeeds[] = {9600, 19200, 38400, 115200};

bool parse_count(const std::string& text, uint32_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

using Setter = bool (*)(Options&, const std::string&);

struct OptionRow {
    const char* name;
    bool takes_value;
    Setter set;
    const char* value_rule;  // said when the value is refused
};

template <uint32_t Faults::*Field, uint32_t Limit = UINT32_MAX>
bool set_fault(Options& o, const std::string& v) {
    uint32_t n = 0;
    if (!parse_count(v, n) || n > Limit) return false;
    o.faults.*Field = n;
    return true;
}

const OptionRow kOptions[] = {
    {"--device", true, [](Options& o, const std::string& v) { o.device = v; return !v.empty(); }, "a path"},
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
    {"--card", true, [](Options& o, const std::string& v) { o.card_file = v; return !v.empty(); }, "a file name"},
    {"--no-card", false, [](Options& o, const std::string&) { return o.no_card = true; }, ""},
    {"--clock-fail", false, [](Options& o, const std::string&) { return o.clock_fail = true; }, ""},
    {"--log", true, [](Options& o, const std::string& v) { o.log_file = v; return !v.empty(); }, "a file name"},
    {"--fault-after", true, set_fault<&Faults::after>, "a count"},
    {"--ignore", true, set_fault<&Faults::ignore>, "a count"},
    {"--e0", true, set_fault<&Faults::e0>, "a count"},
    {"--bad-bcc", true, set_fault<&Faults::bad_bcc>, "a count"},
    {"--noise", true, set_fault<&Faults::noise, kMaxNoise>, "a count of at most 4096"},
    {"--help", false, [](Options& o, const std::string&) { return o.help = true; }, ""},
};

}  // namespace

std::optional<Options> options_parse(const std::vector<std::string>& args, std::string& error) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionRow* row = nullptr;
        for (const OptionRow& r : kOptions)
            if (name == r.name) row = &r;
        if (row == nullptr) {
            error = "unknown option '" + args[i] + "'";
            return std::nullopt;
        }
        if (row->takes_value && !value) {
            if (i + 1 == args.size()) {
                error = name + " needs " + row->value_rule;
                return std::nullopt;
            }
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

}  // namespace sim
