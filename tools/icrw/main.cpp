// icrw: the command-line tool over the icrw library.
//
// Global options choose the port (--port N, or --device PATH mapped to
// that COM number), the first line speed tried (--baud), a trace file
// (--trace) and JSON output (--json); one subcommand does the work. The
// subcommands come from the families of tools/cli and, on POSIX systems,
// the workbench's `ui` (tools/ui), the station agent's `serve`
// (tools/serve), and `vpcd` (tools/pcsc); this file wires them into one
// program.
// Results go to standard output, failures to standard error, or both as
// one JSON object on standard output with --json. The exit codes are
// listed in common/failure.h and docs/cli.md.
#include <clocale>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/commands.h"
#include "vpcd_command.h"
#if defined(ICRW_WITH_UI)
#include "serve/serve_command.h"
#include "ui/ui_command.h"
#endif

namespace {

// In the order the help lists them.
const icrw::tool::Families kFamilies = {
    icrw::tool::register_reader_commands,
    icrw::tool::register_selection_commands,
    icrw::tool::register_block_commands,
    icrw::tool::register_file_commands,
    icrw::tool::register_purse_commands,
    icrw::tool::register_passthrough_commands,
    icrw::tool::register_layout_commands,
    icrw::tool::register_format_command,
    icrw::tool::register_trace_commands,
    icrw::tool::register_session_commands,
    icrw::pcsc::register_vpcd_command,
#if defined(ICRW_WITH_UI)
    icrw::ui::register_ui_command,
    icrw::serve::register_serve_command,
#endif
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
#if defined(ICRW_WITH_UI)
    icrw::ui::ui_take_sim_arguments(args);
#endif
    icrw::tool::GlobalOptions options;
    return icrw::tool::run_command_line(kFamilies, args, options, icrw::tool::Mode::run, nullptr);
}
