// The subcommands of icrw, by family.
//
// Each family (commands_*.cpp, named as the library's card families are)
// describes its subcommands on the command registry (common/registry.h)
// with their own arguments; app.cpp builds the parser from them. Each
// family's work returns a Report (common/report.h).
#pragma once

#include "common/registry.h"

namespace icrw::tool {

void register_reader_commands(Registry& r);       // info, beep, time, ports, probe
void register_selection_commands(Registry& r);    // card
void register_block_commands(Registry& r);        // read, write, dump, restore, writekey
void register_file_commands(Registry& r);         // file read, file write
void register_purse_commands(Registry& r);        // purse check, debit, credit, restore
void register_passthrough_commands(Registry& r);  // apdu, sam
void register_trace_commands(Registry& r);        // trace
void register_layout_commands(Registry& r);       // mad, ndef, value, access
void register_format_command(Registry& r);        // format
// shell, run: in a plain run only, since a session cannot nest.
void register_session_commands(Registry& r);

}  // namespace icrw::tool
