// icrw: the command-line tool over the icrw library.
//
// Global options choose the port (--port N, or --device PATH on POSIX,
// mapped to that COM number), the first line speed tried (--baud), a trace
// file (--trace) and JSON output (--json); one subcommand does the work
// (commands.cpp). Results go to standard output, failures to standard error
// as the library's message with its error number, or both as one JSON
// object on standard output with --json. Exit codes: 0 success, 1 the card
// or reader failed, 2 a usage error, 3 the serial link failed.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "json.h"
#include "session.h"
#include "text_encoding.h"
#include "ui_command.h"

namespace {

using namespace icrw::tool;

void print_text(const std::string& utf8, std::FILE* stream, const std::string& charset) {
    const std::string text = utf8_to(utf8, charset);
    std::fwrite(text.data(), 1, text.size(), stream);
}

int report_failure(const CommandFailure& f, const std::string& command, bool json,
                   const std::string& charset) {
    if (json) {
        JsonObject j;
        j.add("command", command).add("ok", false).add("exit", f.exit_code);
        if (f.error_number != 0) j.add("error", f.error_number);
        j.add("message", f.message_utf8);
        if (!f.call.empty()) j.add("call", f.call);
        std::printf("%s\n", j.text().c_str());
    } else {
        std::string line = "icrw: ";
        if (!f.call.empty()) line += f.call + ": ";
        line += f.message_utf8;
        if (f.error_number != 0) line += " (error " + std::to_string(f.error_number) + ")";
        print_text(line + "\n", stderr, charset);
    }
    return f.exit_code;
}

// The first word that is neither an option nor a global option's value:
// the command the user asked for.
std::string command_word(int argc, char** argv) {
    static constexpr std::string_view kValueOptions[] = {"--port", "--device", "--baud", "--trace"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) != std::end(kValueOptions)) {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] != '-') return std::string(arg);
    }
    return {};
}

bool has_subcommand(CLI::App& app, const std::string& name) {
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        if (sub->check_name(name)) return true;
    return false;
}

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

// A parse error, reported like every other usage failure: exit 2, and one
// JSON object on standard output with --json (the flag is looked for in
// the arguments themselves, since parsing stopped before it was applied).
int report_usage_error(CLI::App& app, const CLI::ParseError& e, int argc, char** argv,
                       const std::string& charset) {
    std::string message = e.what();
    const std::string word = command_word(argc, argv);
    if (!word.empty() && !has_subcommand(app, word))
        message = "unknown command \"" + word + "\"";
    const CommandFailure f(kExitUsage, 0, message, "");
    const int code = report_failure(f, word, wants_json(argc, argv), charset);
    if (!wants_json(argc, argv)) std::fprintf(stderr, "Run with --help for more information.\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    const std::string charset = terminal_charset();

    CLI::App app{"icrw: drive a contactless card reader/writer on a serial port", "icrw"};
    app.fallthrough();
    app.require_subcommand(1);
    GlobalOptions options;
    app.add_option("--port", options.link.port, "COM port number, 1 to 256 (default 1)")
        ->check(CLI::Range(1, 256));
    app.add_option("--device", options.link.device,
                   "serial device to use for the port, e.g. /dev/ttyUSB0")
        ->check(CLI::Validator(
            [](std::string& path) { return path.empty() ? std::string("needs a path") : std::string(); },
            "PATH"));
    app.add_option("--baud", options.link.baud, "line speed to try first (default 115200)")
        ->check(CLI::IsMember({9600, 19200, 38400, 115200}));
    app.add_option("--trace", options.link.trace, "log every frame to this file");
    app.add_flag("--json", options.json, "print each result as one JSON object");

    Action action;
    std::string command;
    commands_register(app, options, action, command);
    std::function<int()> ui_action;
    icrw::ui::ui_register(app, options.link.port, options.link.device, options.link.baud, ui_action);
    argc = icrw::ui::ui_take_sim_arguments(argc, argv);
    try {
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitUsage;  // --help
            return report_usage_error(app, e, argc, argv, charset);
        }
        if (ui_action) return ui_action();
        Report r = action();
        if (options.json) {
            r.json.prepend("ok", r.exit_code == kExitOk ? "true" : "false");
            r.json.prepend("command", json_quote(command));
            std::printf("%s\n", r.json.text().c_str());
        } else {
            print_text(r.text, stdout, charset);
        }
        return r.exit_code;
    } catch (const CommandFailure& f) {
        return report_failure(f, command, options.json, charset);
    }
}
