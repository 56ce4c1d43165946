// The command registry of icrw: what each family of commands offers, in
// plain descriptions, and how a chosen command's work is kept.
//
// Each family (tools/cli/commands_*.cpp, the workbench's `ui`) describes
// its commands here: their words and help, their arguments bound to the
// variables that receive them, the checks of each argument's text, and
// what runs when the command is chosen. One unit (tools/cli/app.cpp)
// builds the command-line parser from these descriptions, so that no
// family compiles the parser's headers. When parsing chooses a command,
// its prepare step checks the arguments at once, so that a usage error
// never costs a reader session, and its work is stored; the work runs on a
// Connection that opens the reader and the card only when it asks for
// them, and returns a Report or throws a CommandFailure (failure.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/arguments.h"
#include "common/connection.h"

namespace icrw::tool {

struct Report;

struct GlobalOptions {
    LinkOptions link;
    bool json = false;
};

// Where a command runs: a plain run of the tool, or a line of a shell
// session or of a command file (where standard input may hold the
// commands and a session cannot nest).
enum class Mode { run, shell_stdin, shell_file };

using Work = std::function<Report(Connection&)>;

struct Chosen {
    std::string name;   // "file read" for nested commands
    Work work;
};

// One argument of a command: an option ("--timeout"), a flag ("--wait")
// or a positional ("BLOCK"), bound to the variable that receives it.
class Argument {
public:
    using Target = std::variant<std::string*, int32_t*, std::vector<std::string>*, bool*>;

    Argument(std::string name, Target target, std::string help)
        : name(std::move(name)), help(std::move(help)), target(target) {}

    Argument& required() {
        is_required = true;
        return *this;
    }
    Argument& check(Check c) {
        checks.push_back(std::move(c));
        return *this;
    }
    // The word the help shows for the value ("FILE", "-").
    Argument& type_name(std::string word) {
        value_word = std::move(word);
        return *this;
    }
    // How many values a list takes.
    Argument& expected(int low, int high) {
        fewest = low;
        most = high;
        return *this;
    }

    std::string name;
    std::string help;
    Target target;
    bool is_required = false;
    std::vector<Check> checks;
    std::string value_word;   // empty: the parser's own
    int fewest = 0;           // 0 and 0: the parser's own count
    int most = 0;
};

// A command as the parser shows and parses it: its word, its help, its
// arguments in order, its subcommands, and what happens when it is chosen.
class Command {
public:
    Command(std::string name, std::string help) : name(std::move(name)), help(std::move(help)) {}

    Command& subcommand(std::string word, std::string text) { return subcommands.emplace_back(word, text); }
    Argument& option(std::string word, std::string& target, std::string text) { return add(word, &target, text); }
    Argument& option(std::string word, int32_t& target, std::string text) { return add(word, &target, text); }
    Argument& option(std::string word, std::vector<std::string>& target, std::string text) {
        return add(word, &target, text);
    }
    Argument& flag(std::string word, bool& target, std::string text) { return add(word, &target, text); }
    // A command that only groups others: one of them must be given.
    void require_subcommand() { needs_subcommand = true; }

    std::string name;
    std::string help;
    std::deque<Argument> arguments;
    std::deque<Command> subcommands;
    bool needs_subcommand = false;
    std::function<void()> chosen;   // set by Registry::on

private:
    Argument& add(std::string& word, Argument::Target target, std::string& text) {
        return arguments.emplace_back(std::move(word), target, std::move(text));
    }
};

class Registry;
// A family registers its commands on the registry.
using Family = void (*)(Registry&);
using Families = std::vector<Family>;

class Registry {
public:
    Registry(const Families& families, const GlobalOptions& options, Chosen& chosen, Mode mode)
        : families(families), options(options), mode(mode), chosen_(chosen) {}

    // A command of the tool's top level.
    Command& add(std::string name, std::string help) { return commands_.emplace_back(name, help); }

    // When `command` is chosen: run `prepare` at once, then keep `work`.
    void on(Command& command, std::string name, Work work, std::function<void()> prepare = {});

    // Whether standard input may be read (it holds a shell's commands).
    bool stdin_free() const { return mode != Mode::shell_stdin; }

    const std::deque<Command>& commands() const { return commands_; }

    // The families this registry was filled from, for a session that
    // parses its lines with the same ones.
    const Families& families;
    const GlobalOptions& options;
    const Mode mode;

private:
    std::deque<Command> commands_;
    Chosen& chosen_;
};

}  // namespace icrw::tool
