// Library load and unload on POSIX.
//
// The default session is constant-initialised, so all that runs at load is
// the installation of the fork handlers (core/context.h). At
// unload (dlclose, or process exit) library_unload, the one ordered unload
// path, marks the library closing, takes each session's lock in its turn
// (threads still calling at exit end their exchange first) and releases an
// open port without a request to the reader and flushes and closes an open
// trace file. No destructor of the C++ runtime touches the sessions
// (core/context.cpp), so nothing is released twice or through a freed
// object, whichever of the exit handlers runs first.
#include "core/context.h"

namespace {
[[gnu::constructor]] void icrw_load() { icrw::library_load(); }
[[gnu::destructor]] void icrw_unload() { icrw::library_unload(); }
}  // namespace
