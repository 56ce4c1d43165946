// `icrw vpcd [--vpcd HOST[:PORT]]`: the command of icrw that serves the
// reader to vsmartcard's virtual reader (vpcd_card.h), until interrupted.
#pragma once

#include "common/registry.h"

namespace icrw::pcsc {

void register_vpcd_command(tool::Registry& registry);

}  // namespace icrw::pcsc
