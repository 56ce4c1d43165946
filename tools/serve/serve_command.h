// `icrw serve`: the station agent as a subcommand of the icrw tool.
//
//     icrw serve --config FILE
//
// Holds the configured readers, answers applications on the HTTP API,
// journals every money operation and, when a broker is configured,
// publishes to it; runs until SIGINT or SIGTERM. The tool's own --port and
// --device are not used: the configuration names every reader.
#pragma once

#include "common/registry.h"

namespace icrw::serve {

void register_serve_command(icrw::tool::Registry& registry);

}  // namespace icrw::serve
