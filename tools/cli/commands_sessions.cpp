// Sessions of several commands on one open reader: shell and run FILE.
//
// The reader and the card stay open from one command to the next, so a
// sequence of APDUs, or select, authenticate, read and write, reaches the
// card as an application would send it. Each line is one command as it
// would follow "icrw" on the command line (global options excepted, but
// --json), with words split at blanks, '...' and "..." quoting, and #
// starting a comment. On a terminal the shell prompts, keeps a history
// (history lists it, !! and !N repeat a line), goes on after a failed
// command and exits with the code of the last one; reading a file or a
// pipe, it stops at the first failure and exits with its code, as a script
// should. A line a message quotes is shown escaped and cut to 80
// characters: a file may hold anything.
#include <fstream>
#include <iostream>

#include "cli/app.h"
#include "common/arguments.h"
#include "cli/commands.h"
#include "common/report.h"
#include "common/platform.h"

namespace icrw::tool {

namespace {

// Splits a line into words; false (with `error`) for an open quote.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (const char ch : line) {
        if (quote != 0) {
            if (ch == quote)
                quote = 0;
            else
                word += ch;
            continue;
        }
        if (ch == '#' && !in_word) break;
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (ch == '\'' || ch == '"')
            quote = ch;
        else
            word += ch;
    }
    if (quote != 0) {
        error = "a quote " + std::string(1, quote) + " is not closed";
        return false;
    }
    if (in_word) words.push_back(word);
    return true;
}

// Replaces "!!" or "!N" by that line of the history; false when there is none.
bool recall(std::string& line, const std::vector<std::string>& history) {
    if (line.empty() || line[0] != '!') return true;
    if (line == "!!") {
        if (history.empty()) return false;
        line = history.back();
        return true;
    }
    const std::string digits = line.substr(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return false;
    const std::size_t n = std::stoul(digits);
    if (n == 0 || n > history.size()) return false;
    line = history[n - 1];
    return true;
}

struct SessionResult {
    int exit_code = kExitOk;
    int commands = 0;
    int failed = 0;
};

SessionResult run_session(const Families& families, std::istream& in, const GlobalOptions& options, Connection& c,
                          Mode mode, bool interactive) {
    SessionResult result;
    std::vector<std::string> history;
    std::string line;
    for (;;) {
        if (interactive) std::cerr << "icrw> " << std::flush;
        if (!std::getline(in, line)) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool recalled = !line.empty() && line[0] == '!';
        if (!recall(line, history)) {
            // A script whose recall fails would run something else than
            // its author meant: from a file or a pipe it ends there.
            Problem p;
            p.exit_code = kExitFailure;
            p.message = "no such line in the history: \"" + shown(line) + "\"";
            result.exit_code = print_failure(p, "", options.json);
            ++result.failed;
            if (!interactive) break;
            continue;
        }
        // A recalled line is shown as it runs, as shells do.
        if (interactive && recalled) std::cerr << line << "\n";
        std::vector<std::string> words;
        std::string error;
        if (!split_words(line, words, error)) {
            Problem p;
            p.exit_code = kExitUsage;
            p.message = error + ": \"" + shown(line) + "\"";
            result.exit_code = print_failure(p, "", options.json);
            ++result.failed;
            if (!interactive) break;
            continue;
        }
        if (words.empty()) continue;
        if (words[0] == "exit" || words[0] == "quit") break;
        if (words[0] == "history") {
            for (std::size_t i = 0; i < history.size(); ++i) std::cout << (i + 1) << "  " << history[i] << "\n";
            std::cout << std::flush;
            continue;
        }
        history.push_back(line);
        if (words[0] == "shell" || words[0] == "run") {
            Problem p;
            p.exit_code = kExitUsage;
            p.message = "\"" + shown(words[0]) + "\" cannot run inside a session";
            result.exit_code = print_failure(p, words[0], options.json);
            ++result.failed;
            if (!interactive) break;
            continue;
        }
        GlobalOptions line_options = options;
        ++result.commands;
        const int code = run_command_line(families, words, line_options, mode, &c);
        // At a prompt the session's code is that of its last command, as
        // a shell's; from a file or a pipe the first failure ends it.
        result.exit_code = code;
        if (code == kExitOk) continue;
        ++result.failed;
        if (!interactive) break;
    }
    if (interactive) std::cerr << "\n";
    return result;
}

Report session_report(const SessionResult& s) {
    Report r;
    r.exit_code = s.exit_code;
    r.json = {{"commands", s.commands}, {"failed", s.failed}};
    return r;
}

struct RunArgs {
    std::string file;
};

}  // namespace

void register_session_commands(Registry& r) {
    if (r.mode != Mode::run) return;
    const GlobalOptions* o = &r.options;
    const Families* families = &r.families;
    Command& shell = r.add("shell", "run commands from a prompt (or standard input) on one open reader");
    r.on(shell, "shell", [o, families](Connection& c) {
        const bool interactive = stdin_is_terminal();
        return session_report(run_session(*families, std::cin, *o, c, Mode::shell_stdin, interactive));
    });

    auto args = std::make_shared<RunArgs>();
    Command& run = r.add("run", "run the commands of a file, one per line, on one open reader");
    run.option("FILE", args->file, "the command file").required().check(not_empty("a file name"));
    r.on(run, "run",
         [o, families, args](Connection& c) {
             std::ifstream in(args->file);
             if (!in) usage_failure("cannot read the command file " + args->file);
             return session_report(run_session(*families, in, *o, c, Mode::shell_file, false));
         },
         [args] {
             if (input_kind(args->file) != InputKind::regular)
                 usage_failure("the command file " + args->file + " is not a regular file");
         });
}

}  // namespace icrw::tool
