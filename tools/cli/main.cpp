// icrw: the command-line tool over the icrw library.
//
// Global options choose the port (--port N, or --device PATH mapped to
// that COM number), the first line speed tried (--baud), a trace file
// (--trace) and JSON output (--json); one subcommand does the work (the
// commands_*.cpp families). Results go to standard output, failures to
// standard error, or both as one JSON object on standard output with
// --json. The exit codes are listed in report.h and docs/cli.md.
#include <clocale>
#include <string>
#include <vector>

#include "app.h"
#if defined(ICRW_WITH_UI)
#include "ui_command.h"
#endif

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
#if defined(ICRW_WITH_UI)
    icrw::ui::ui_take_sim_arguments(args);
#endif
    icrw::tool::GlobalOptions options;
    return icrw::tool::run_command_line(args, options, icrw::tool::Mode::run, nullptr);
}
