// The subcommands of icrw.
//
// Each subcommand is registered on the CLI11 application with its own
// arguments; parsing chooses one and stores its action. An action returns a
// Report, which main prints as text or, with --json, as one JSON object,
// and signals every failure with a CommandFailure (session.h).
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "json.h"
#include "session.h"

namespace icrw::tool {

struct Report {
    JsonObject json;     // the result's fields; main adds "command" and "ok"
    std::string text;    // the same for a person, UTF-8, ending in a newline
    int exit_code = kExitOk;
};

struct GlobalOptions {
    LinkOptions link;
    bool json = false;
};

using Action = std::function<Report()>;

// Adds every subcommand to `app`. After parsing, `action` holds the chosen
// subcommand's work and `name` its name ("file read" for nested ones).
void commands_register(CLI::App& app, const GlobalOptions& options, Action& action,
                       std::string& name);

}  // namespace icrw::tool
