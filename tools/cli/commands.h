// The subcommands of icrw, by family, and how they are chosen.
//
// Each family (commands_*.cpp, named as the library's card families are)
// registers its subcommands on the CLI11 application with their own
// arguments. When parsing chooses one, its prepare step checks the
// arguments at once, so that a usage error never costs a reader session,
// and its work is stored; the work runs on a Connection that opens the
// reader and the card only when it asks for them, and returns a Report or
// throws a CommandFailure (report.h).
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "connection.h"
#include "report.h"

namespace icrw::tool {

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

class Registry {
public:
    Registry(CLI::App& app, const GlobalOptions& options, Chosen& chosen, Mode mode)
        : app(app), options(options), mode(mode), chosen_(chosen) {}

    // When `sub` is chosen: run `prepare` at once, then keep `work`.
    void on(CLI::App* sub, std::string name, Work work, std::function<void()> prepare = {});

    // Whether standard input may be read (it holds a shell's commands).
    bool stdin_free() const { return mode != Mode::shell_stdin; }

    CLI::App& app;
    const GlobalOptions& options;
    const Mode mode;

private:
    Chosen& chosen_;
};

void register_reader_commands(Registry& r);       // info, beep, time, ports, probe
void register_selection_commands(Registry& r);    // card
void register_block_commands(Registry& r);        // read, write, dump, restore, writekey
void register_file_commands(Registry& r);         // file read, file write
void register_purse_commands(Registry& r);        // purse check, debit, credit, restore
void register_passthrough_commands(Registry& r);  // apdu, sam
void register_trace_commands(Registry& r);        // trace
void register_session_commands(Registry& r);      // shell, run

}  // namespace icrw::tool
