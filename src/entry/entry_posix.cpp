// Library load and unload on POSIX.
//
// The context is constant-initialised, so nothing runs at load. At unload
// (dlclose, or process exit) an open port is released without a request to
// the reader and an open trace file is flushed and closed.
#include "core/context.h"

namespace {
[[gnu::destructor]] void icrw_unload() { icrw::library_unload(); }
}  // namespace
