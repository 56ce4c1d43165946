// The command line of icrw: its global options, the parser built from the
// families' descriptions (the one unit that compiles the parser), parsing
// in the tool's own words, and printing a result.
//
// main runs one command line with the families it wires; a shell session
// or a command file runs one line after another through the same
// functions, on one Connection.
#pragma once

#include <string>
#include <vector>

#include "common/registry.h"

namespace icrw::tool {

// Parses `args` (without the program name) for `mode`, with the commands
// of `families`, and runs the chosen command on `connection`; `options`
// holds the session's settings, and at the top level receives the global
// options. Prints the result or the failure and returns the exit code.
// `connection` is null at the top level: the command line chooses the
// link first.
int run_command_line(const Families& families, const std::vector<std::string>& args, GlobalOptions& options,
                     Mode mode, Connection* connection);

// Prints a result (standard output) and its warning (standard error, or in
// the same JSON object).
void print_report(const Report& report, const std::string& command, bool json);
// Prints a failure; returns its exit code.
int print_failure(const Problem& problem, const std::string& command, bool json);

}  // namespace icrw::tool
