// Building the command line, running one, and printing what came of it.
#include "cli/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

#include <CLI/CLI.hpp>

#include "common/arguments.h"
#include "common/report.h"
#include "common/platform.h"
#include "common/text_encoding.h"
#include "icrw/icrw_ext.h"

#ifndef ICRW_VERSION
#error "ICRW_VERSION comes from the project version (tools/cli/CMakeLists.txt)"
#endif

namespace icrw::tool {

namespace {

constexpr int32_t kLastPort = ICRW_PORT_MAX;
// Both --baud and ICRW_BAUD are tested against this list. The help and refusal texts spell the
// speeds out, so they have to change with it.
const std::vector<int32_t> kSpeeds = {9600, 19200, 38400, 115200};

// The terminal's character set is asked for once, at the first output, and kept until the process
// ends.
const std::string& charset() {
    static const std::string c = terminal_charset();
    return c;
}

// The text is converted from UTF-8 just before it is written. Flushing at once keeps results and
// warnings in the order of the calls when both streams go to the same terminal.
void print_text(const std::string& utf8, std::FILE* stream) {
    const std::string text = utf8_to(utf8, charset());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A check of the tool's in the parser's form; the parser puts the
// argument's name before its words.
CLI::Validator validator(Check check) {
    // The check is moved into the lambda, so the validator owns it and does not depend on the
    // caller's object. An empty answer means that the argument is accepted.
    return CLI::Validator([check = std::move(check)](std::string& text) { return check(text); }, "");
}

// Global options that take a value, so that their value is not taken for
// the command word.
bool takes_value(const std::string& arg) {
    // This matches only the form with the value as a separate word. "--port=3" is a single word
    // and is skipped by command_name's test for a leading dash. A new global option with a value
    // has to be added here as well.
    return arg == "--port" || arg == "--device" || arg == "--baud" || arg == "--trace";
}

// The command the user asked for, as far as the arguments name one: the
// first word that is no option (nor an option's value), and the word after
// it when that names one of its subcommands.
std::string command_name(CLI::App& app, const std::vector<std::string>& args) {
    // For "--port 3 purse debit 5", where purse has a subcommand debit, the option and its 3 are
    // skipped, purse leads one level down, and debit ends the search because it has no
    // subcommands. The result is "purse debit".
    CLI::App* level = &app;
    std::string name;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (takes_value(arg)) {
            ++i;
            continue;
        }
        if (arg.empty() || arg[0] == '-') continue;
        CLI::App* sub = nullptr;
        try {
            // CLI11 throws for a name it does not know; the empty handler leaves sub null, which
            // the next test takes as "no such command".
            sub = level->get_subcommand(arg);
        } catch (const CLI::OptionNotFound&) {
        }
        // An unknown first word is returned as it stands, so that the error can quote it. After a
        // known command, an unknown word is an argument and is left out of the name.
        if (sub == nullptr) return name.empty() ? arg : name;
        name += (name.empty() ? "" : " ") + arg;
        level = sub;
        // Stopping at a command without subcommands keeps its arguments from being looked up as
        // command names.
        if (level->get_subcommands({}).empty()) break;
    }
    return name;
}

// Help in the tool's words: a positional of one or two words (a purse's
// SECTOR or APP FILE) shows as "TARGET...", not CLI11's "TARGET(1x)".
class ToolFormatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* opt) const override {
        std::string usage = make_option_name(opt, true);
        // The dots show that more than one word may follow; the square brackets below mark an
        // argument that can be left out.
        if (opt->get_expected_max() > 1) usage += "...";
        return opt->get_required() ? usage : "[" + usage + "]";
    }
};

// The raw words are searched because a parse that failed may not have stored the flag yet, and the
// error must still come out in the form the user asked for.
bool wants_json(const std::vector<std::string>& args, bool json) {
    for (const std::string& a : args)
        if (a == "--json") return true;
    return json;
}

// CLI11's words for a parse error, turned into the tool's own.
std::string usage_words(const CLI::ParseError& e, CLI::App& app, const std::vector<std::string>& args) {
    // The cases below recognise an error by its CLI11 class and by pieces of its English text.
    // Text that fits none of them reaches the last return and is passed on with the command's name
    // in front, so a change in the parser's wording costs clarity but loses no error.
    const std::string word = command_name(app, args);
    std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        if (what.find("subcommand") != std::string::npos)
            return word.empty() ? "no command given: icrw --help lists them"
                                : "\"" + word + "\" needs one of its commands: icrw " + word + " --help lists them";
        // "APP is required" leaves "APP". If the phrase is absent, end is npos and the whole text
        // is kept.
        const auto end = what.find(" is required");
        std::string names = what.substr(0, end);
        // An option keeps its text as it is; a positional is cut at the parenthesis, so
        // "TARGET(1x)" becomes "TARGET".
        if (names.rfind("--", 0) != 0) {
            // Positionals come as "NAME" or "NAME(1x)"-like texts.
            if (const auto paren = names.find('('); paren != std::string::npos) names.erase(paren);
        }
        return word + ": " + names + " is missing: icrw " + word + " --help shows the arguments";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // "--key: 1 required TEXT missing": an option given without its value.
        if (const auto colon = what.find(": "); colon != std::string::npos &&
                                                what.find(" required ", colon) != std::string::npos)
            return (word.empty() ? std::string() : word + ": ") + what.substr(0, colon) + " needs a value: icrw " +
                   (word.empty() ? std::string() : word + " ") + "--help shows it";
        // This comes after the test for a missing value, so it deals with the mismatches left
        // over, where the name stands before the parenthesis.
        if (const auto paren = what.find('('); paren != std::string::npos) {
            const std::string names = what.substr(0, paren);
            return word + ": " + names + " has the wrong number of values: icrw " + word +
                   " --help shows the arguments";
        }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        if (!word.empty() && !args.empty() && command_name(app, {word}) == word) {
            try {
                // Only the first word of the name is looked up. If the parser does not know it,
                // the unexpected word is the command itself and the message says so, instead of
                // calling it a surplus argument.
                app.get_subcommand(word.substr(0, word.find(' ')));
            } catch (const CLI::OptionNotFound&) {
                return "unknown command \"" + shown(word) + "\"";
            }
        }
        const auto colon = what.find(": ");
        // The part from the colon on, with the words the parser could not place, is kept and put
        // behind the tool's own phrase.
        return (word.empty() ? std::string() : word + ": ") + "unexpected arguments" +
               (colon == std::string::npos ? std::string() : what.substr(colon));
    }
    if (what.rfind("The following argument was not expected", 0) == 0)
        return "unexpected argument" + what.substr(what.find(':'));
    if (const auto hit = what.find(": "); hit != std::string::npos && dynamic_cast<const CLI::ValidationError*>(&e))
        return word.empty() ? what : word + ": " + what;
    return word.empty() ? what : word + ": " + what;
}

// The caller passes in json from wants_json, because options.json cannot be relied on after a
// failed parse. The return value is the usage exit code, handed through by print_failure.
int report_usage_error(const CLI::ParseError& e, CLI::App& app, const std::vector<std::string>& args,
                       bool json) {
    Problem p;
    p.exit_code = kExitUsage;
    std::string word = command_name(app, args);
    CLI::App* top = nullptr;
    try {
        // top stays null both when no command was named and when the name is unknown; the test of
        // word below tells the two apart.
        top = word.empty() ? nullptr : app.get_subcommand(word.substr(0, word.find(' ')));
    } catch (const CLI::OptionNotFound&) {
    }
    // CLI11 quotes the words it did not expect: a key among them is shown
    // by its length, and no word can send control characters to the
    // terminal.
    p.message = !word.empty() && top == nullptr ? "unknown command \"" + shown(without_key_runs(word)) + "\""
                                                : escaped(without_key_runs(usage_words(e, app, args)));
    const int code = print_failure(p, word, json);
    // The hint is left out with --json, where the failure is one object on standard output.
    if (!json) std::fprintf(stderr, "Run with --help for more information.\n");
    return code;
}

// Environment defaults for the global options not given on the command
// line: ICRW_DEVICE (a device path or URL, or a COM number), ICRW_PORT,
// ICRW_BAUD.
void apply_environment(CLI::App& app, GlobalOptions& options) {
    // count() tells what stood on the command line, so this function must run after the parse.
    // Before it, both counts would be zero and the environment would override options the user
    // gave.
    const bool port_given = app.count("--port") != 0;
    const bool device_given = app.count("--device") != 0;
    const char* device = std::getenv("ICRW_DEVICE");
    const char* port = std::getenv("ICRW_PORT");
    const char* baud = std::getenv("ICRW_BAUD");
    // device_choice drops a COM prefix, so "7" and "COM7" both give port 7. A path gives port 0,
    // which the range test refuses. An empty variable counts as unset.
    if (!port_given && port != nullptr && *port != '\0') {
        const DeviceChoice c = device_choice(port);
        if (c.port < 1 || c.port > kLastPort)
            usage_failure("ICRW_PORT must be a COM port number from 1 to 256, not \"" + std::string(port) + "\"");
        options.link.port = c.port;
    }
    if (!port_given && !device_given && device != nullptr && *device != '\0') {
        const DeviceChoice c = device_choice(device);
        // Port 0 stands for a path here and is let through, unlike in ICRW_PORT; "COM300" gives
        // 300 and is refused.
        if (c.port != 0 && (c.port < 1 || c.port > kLastPort))
            usage_failure("ICRW_DEVICE names no COM port from 1 to 256: \"" + std::string(device) + "\"");
        if (c.port != 0)
            options.link.port = c.port;
        else
            options.link.device = c.path;
    }
    if (app.count("--baud") == 0 && baud != nullptr && *baud != '\0') {
        const int32_t b = std::atoi(baud);
        // atoi stops at the first character that is no digit, so "9600x" would pass as 9600.
        // Turning the number back into text and comparing it refuses that, and also "09600".
        if (std::find(kSpeeds.begin(), kSpeeds.end(), b) == kSpeeds.end() || std::to_string(b) != baud)
            usage_failure("ICRW_BAUD must be 9600, 19200, 38400 or 115200, not \"" + std::string(baud) + "\"");
        options.link.baud = b;
    }
}

// The parser writes straight into options, so the object must outlive the parse. The checks run on
// the text, before it is converted.
void add_global_options(CLI::App& app, GlobalOptions& options) {
    app.add_option("--port", options.link.port, "COM port number, 1 to 256 (default 1, or ICRW_PORT)")
        ->check(validator(whole_number(1, kLastPort)));
    app.add_option("--device", options.link.device,
                   "serial device to use for the port, e.g. /dev/ttyUSB0, or a device server's "
                   "rfc2217://HOST:PORT or tcp://HOST:PORT (default ICRW_DEVICE)")
        ->check(validator(not_empty("a device path")));
    app.add_option("--baud", options.link.baud, "line speed to try first (default 115200, or ICRW_BAUD)")
        ->check(CLI::Validator(
            [](std::string& t) {
                // The comparison is between texts, so only the exact spelling of a listed speed
                // passes.
                for (int32_t s : kSpeeds)
                    if (t == std::to_string(s)) return std::string();
                return "must be 9600, 19200, 38400 or 115200, not \"" + t + "\"";
            },
            ""));
    app.add_option("--trace", options.link.trace, "log every frame to this file")
        ->check(validator(not_empty("a file name")));
}

// The parser's side of the families' descriptions.
void add_argument(CLI::App& app, const Argument& a) {
    // The type of the target pointer picks the kind of option: a bool* becomes a flag without a
    // value, and the other types take one. The parser stores through the pointer, so the target
    // has to live until the chosen command has run.
    CLI::Option* option = std::visit(
        [&](auto* target) -> CLI::Option* {
            if constexpr (std::is_same_v<decltype(target), bool*>)
                return app.add_flag(a.name, *target, a.help);
            else
                return app.add_option(a.name, *target, a.help);
        },
        a.target);
    if (a.is_required) option->required();
    if (!a.value_word.empty()) option->type_name(a.value_word);
    // A most of 0 leaves the parser's own number of values for the type in place.
    if (a.most != 0) option->expected(a.fewest, a.most);
    for (const Check& c : a.checks) option->check(validator(c));
}

// The function calls itself for the subcommands, so the depth of the command tree is set by the
// description alone. chosen becomes the parser's callback, which runs during the parse; the work
// itself comes later, in run_command_line.
void add_command(CLI::App& parent, const Command& command) {
    CLI::App* sub = parent.add_subcommand(command.name, command.help);
    for (const Argument& a : command.arguments) add_argument(*sub, a);
    for (const Command& child : command.subcommands) add_command(*sub, child);
    if (command.needs_subcommand) sub->require_subcommand(1);
    if (command.chosen) sub->callback(command.chosen);
}

}  // namespace

void print_report(const Report& r, const std::string& command, bool json) {
    // The command has already written its output itself; the report's warning is not printed here
    // either.
    if (r.printed) return;
    if (json) {
        Json j = Json::object();
        j["command"] = command;
        j["ok"] = r.exit_code == kExitOk;
        // The exit code goes into the object only when it is not the plain success code.
        if (r.exit_code != kExitOk) j["exit"] = r.exit_code;
        j.update(r.json);
        if (r.warning) j["warning"] = problem_json(*r.warning);
        print_text(json_text(j) + "\n", stdout);
        return;
    }
    print_text(r.text, stdout);
    // The warning goes to standard error after the result, so a pipe that reads standard output
    // gets the result alone.
    if (r.warning) print_text(problem_text(*r.warning, "warning: "), stderr);
}

// With json the failure goes to standard output, where a result would have gone, so a program
// reading that stream finds an object in both cases. In text form it goes to standard error.
int print_failure(const Problem& p, const std::string& command, bool json) {
    if (json) {
        Json j = Json::object();
        j["command"] = command;
        j["ok"] = false;
        j.update(problem_json(p));
        print_text(json_text(j) + "\n", stdout);
    } else {
        print_text(problem_text(p), stderr);
    }
    return p.exit_code;
}

int run_command_line(const Families& families, const std::vector<std::string>& args, GlobalOptions& options,
                     Mode mode, Connection* connection) {
    CLI::App app{"icrw: drive a contactless card reader/writer on a serial port", "icrw"};
    // The formatter and the fall-through setting must be in place before add_command runs, because
    // a CLI11 subcommand takes them over from its parent when it is created. Fall-through lets
    // --json and the other global options stand after the command word.
    app.formatter(std::make_shared<ToolFormatter>());
    app.fallthrough();
    app.require_subcommand(1);
    // Only the top level chooses a link; a line run inside a session uses the connection it is
    // given and does not know these options.
    if (mode == Mode::run) {
        app.set_version_flag("--version", std::string("icrw ") + ICRW_VERSION);
        add_global_options(app, options);
    }
    app.add_flag("--json", options.json, "print each result as one JSON object");
    // The registry gets a reference to chosen, and the parse fills it with the work to do and the
    // command's name. Nothing talks to the reader until chosen.work is called below.
    Chosen chosen;
    Registry registry(families, options, chosen, mode);
    for (const Family family : families) family(registry);
    for (const Command& command : registry.commands()) add_command(app, command);

    // CLI11's parse of a vector expects the last word first. The copy also leaves args whole for
    // the error texts.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // The inner handler deals with the parser's errors, the outer one with refusals raised by
        // the tool's own code during the parse or by a bad environment variable.
        try {
            app.parse(reversed);
            if (mode == Mode::run) apply_environment(app, options);
        } catch (const CLI::ParseError& e) {
            // CLI11 reports --help and --version as exceptions with exit code 0; exit() prints
            // their text.
            if (e.get_exit_code() == 0) {  // --help, --version
                app.exit(e);
                return kExitOk;
            }
            return report_usage_error(e, app, args, wants_json(args, options.json));
        }
    } catch (const CommandFailure& f) {
        return print_failure(f.problem, chosen.name, options.json);
    }

    std::optional<Connection> own;
    // This must come before the next line, which builds the Connection from options.link.
    options.link.progress = !options.json;
    // own is filled only when no connection was passed in. Further down it decides who closes: a
    // borrowed connection stays open for the caller's next line.
    if (connection == nullptr) connection = &own.emplace(options.link);
    Report r;
    try {
        r = chosen.work(*connection);
    } catch (const CommandFailure& f) {
        return print_failure(f.problem, chosen.name, options.json);
    }
    if (own) {
        // The command's work is already done, so a failed close becomes a warning. It changes the
        // exit code only if that was success; a code set by the command itself is kept.
        if (std::optional<Problem> close = own->close()) {
            r.warning = *close;
            if (r.exit_code == kExitOk) r.exit_code = kExitDoneLinkLost;
        }
    }
    // Printing waits until after the close, so that the close warning and the final exit code are
    // part of the same output.
    print_report(r, chosen.name, options.json);
    return r.exit_code;
}

}  // namespace icrw::tool
