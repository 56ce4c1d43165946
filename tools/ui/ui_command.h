// `icrw ui`: the workbench as a subcommand of the icrw tool.
//
//     icrw [--port N | --device PATH] [--baud B] ui [--http-port P] [--no-browser]
//          [--keys FILE | --key -] [--sim [SIM OPTIONS...]]
//
// The tool's own --port, --device and --baud choose the reader; --sim
// starts icrw-sim instead, and every word after --sim goes to it.
#pragma once

#include <string>
#include <vector>

#include "common/registry.h"

namespace icrw::ui {

// Takes the words after "ui ... --sim" out of `args` (they are the
// simulator's options, which the tool's parser would refuse) and keeps
// them for the workbench.
void ui_take_sim_arguments(std::vector<std::string>& args);

// Adds the `ui` subcommand to the tool. Its work runs the workbench until
// SIGINT, SIGTERM or SIGHUP; it opens the reader on its own worker thread and
// leaves the tool's connection unused.
void register_ui_command(icrw::tool::Registry& registry);

}  // namespace icrw::ui
