// Files the library writes, opened the way each platform does it safely.
//
// Implemented beside the serial port in serial_posix.cpp and
// serial_win32.cpp, the only files of the library that include platform
// headers.
#pragma once

#include <cstdio>

namespace icrw {

// Opens the trace file as fopen(path, "wb+") does: created or emptied, for
// writing and reading, binary. On POSIX a new file is created readable and
// writable by its owner only, since the trace records card data.
std::FILE* platform_open_trace_file(const char* path);

}  // namespace icrw
