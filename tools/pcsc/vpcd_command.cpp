// The `vpcd` command of icrw (see vpcd_command.h). It runs alone, never as
// a line of a session, and ends on Ctrl-C or SIGTERM, closing the reader
// (which wipes the slots' keys) before it exits.
#include "vpcd_command.h"

#include <atomic>
#include <csignal>
#include <memory>

#include "common/failure.h"
#include "common/report.h"
#include "vpcd_card.h"

namespace icrw::pcsc {

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested.store(true); }

}  // namespace

void register_vpcd_command(tool::Registry& registry) {
    if (registry.mode != tool::Mode::run) return;
    auto address = std::make_shared<std::string>();
    tool::Command& vpcd = registry.add("vpcd", "serve the reader's slots to vsmartcard's virtual reader (vpcd)");
    vpcd.option("--vpcd", *address, "vpcd's HOST[:PORT] (default 127.0.0.1:35963; slot 1 on the next port)");
    const tool::GlobalOptions& global = registry.options;
    registry.on(vpcd, "vpcd", [address, &global](tool::Connection&) {
        VpcdOptions options;
        options.port_number = global.link.port;
        options.device = global.link.device;
        if (!address->empty() && !parse_vpcd_address(*address, options))
            tool::usage_failure("--vpcd takes HOST, HOST:PORT or [ADDRESS]:PORT, PORT 1 to 65534: \"" + *address +
                                "\"");
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        tool::Report r;
        // A reader that does not answer is the link's failure, as for the
        // other commands.
        r.exit_code = run_vpcd(options, stop_requested) ? tool::kExitOk : tool::kExitLink;
        r.printed = true;
        return r;
    });
}

}  // namespace icrw::pcsc
