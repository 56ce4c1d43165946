// Library load and unload on POSIX.
//
// The context is constant-initialised, so nothing runs at load. At unload
// (dlclose, or process exit) library_unload, the one ordered unload path,
// releases an open port without a request to the reader and flushes and
// closes an open trace file. No destructor of the C++ runtime touches the
// context (core/context.cpp), so nothing is released twice or through a
// freed object, whichever of the exit handlers runs first.
#include "core/context.h"

namespace {
[[gnu::destructor]] void icrw_unload() { icrw::library_unload(); }
}  // namespace
