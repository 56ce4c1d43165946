// `icrw ui`: the workbench as a subcommand of the icrw tool.
//
//     icrw [--port N | --device PATH] [--baud B] ui [--http-port P] [--no-browser]
//          [--sim [SIM OPTIONS...]]
//
// The tool's own --port, --device and --baud choose the reader; --sim
// starts icrw-sim instead, and every word after --sim goes to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace icrw::ui {

// Removes the words after "ui ... --sim" from argv (they are the
// simulator's options, which the tool's parser would refuse) and returns
// the new argc.
int ui_take_sim_arguments(int argc, char** argv);

// Adds the `ui` subcommand. The link values are read when it runs; after
// parsing, `action` holds the workbench when `ui` was chosen.
void ui_register(CLI::App& app, const int32_t& port, const std::string& device, const int32_t& baud,
                 std::function<int()>& action);

}  // namespace icrw::ui
